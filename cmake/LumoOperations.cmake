# The lists of LumoFx's exports, made at configure time from the rows of src/api/operations.inc
# (see its head for the columns) into ${LUMO_GENERATED_DIR}:
#   LumoFx32.def, LumoFx64.def   the module definitions of the 32- and 64-bit DLLs: every export at
#                                its ordinal, decorated with its stdcall argument bytes on 32 bits
#                                (64-bit Windows has one calling convention and no decoration)
#   symbols/lumofx.txt           the names that liblumofx.so exports, one a line
#   completion/lumofx.bash, completion/_lumofx   the command's bash and zsh completion
# LUMO_FX_DEF is the definition file of this build's pointer size.

set(LUMO_OPERATIONS_FILE ${PROJECT_SOURCE_DIR}/src/api/operations.inc)
set(LUMO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LUMO_OPERATIONS_FILE}
    ${PROJECT_SOURCE_DIR}/cmake/lumofx-completion.bash.in
    ${PROJECT_SOURCE_DIR}/cmake/lumofx-completion.zsh.in)

# lumo_argument_bytes(<var> <letters> <pointer bytes>): the bytes that the arguments of a row's
# szArgs take on the stack of a target whose pointers have <pointer bytes>.
function(lumo_argument_bytes var letters pointer)
    set(bytes 0)
    string(LENGTH "${letters}" count)
    if(count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            string(SUBSTRING "${letters}" ${i} 1 letter)
            # p, a progress argument (INT_PTR), is pointer-sized like a handle or an address.
            if(letter MATCHES "^[hwap]$")
                math(EXPR bytes "${bytes} + ${pointer}")
            elseif(letter STREQUAL "i")
                math(EXPR bytes "${bytes} + 4")
            elseif(letter STREQUAL "d")
                math(EXPR bytes "${bytes} + 8")
            else()
                message(FATAL_ERROR "src/api/operations.inc: argument letter \"${letter}\" "
                    "is none of h w p i d a")
            endif()
        endforeach()
    endif()
    set(${var} ${bytes} PARENT_SCOPE)
endfunction()

file(STRINGS ${LUMO_OPERATIONS_FILE} lumo_operation_rows REGEX "^LUMO_OPERATION\\(")
string(CONCAT lumo_def32
    "; LumoFx.dll (32-bit), made from src/api/operations.inc: every export at its ordinal.\n"
    "; Names carry their stdcall argument bytes; the link (--kill-at) exports them undecorated.\n"
    "LIBRARY LumoFx.dll\nEXPORTS\n")
string(CONCAT lumo_def64
    "; LumoFx.dll (64-bit), made from src/api/operations.inc: every export at its ordinal.\n"
    "LIBRARY LumoFx.dll\nEXPORTS\n")
set(lumo_symbols "# Names exported by liblumofx.so, made from src/api/operations.inc.\n")
set(lumo_commands "")
set(LUMO_COMPLETION_CHOICES "")
set(lumo_expected_ordinal 1)
foreach(row IN LISTS lumo_operation_rows)
    string(REGEX MATCH "^LUMO_OPERATION\\(([0-9]+), ([A-Za-z0-9_]+), \"([a-z]*)\", ([A-Z]+), \"([a-z0-9-]*)\", \"([^\"]*)\", ([0-9]+), ([A-Z]+), ([A-Z0-9_]+)\\)$"
        matched "${row}")
    if(NOT matched)
        message(FATAL_ERROR "src/api/operations.inc: a row not of the form of the others: ${row}")
    endif()
    set(ordinal ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(letters "${CMAKE_MATCH_3}")
    set(command "${CMAKE_MATCH_5}")
    set(synopsis "${CMAKE_MATCH_6}")
    if(NOT ordinal EQUAL lumo_expected_ordinal)
        message(FATAL_ERROR "src/api/operations.inc: ${name} has ordinal ${ordinal}; the rows go "
            "1, 2, 3 ... without a gap, and this one should be ${lumo_expected_ordinal}")
    endif()
    math(EXPR lumo_expected_ordinal "${ordinal} + 1")
    lumo_argument_bytes(bytes32 "${letters}" 4)
    string(APPEND lumo_def32 "    ${name}@${bytes32} @${ordinal}\n")
    string(APPEND lumo_def64 "    ${name} @${ordinal}\n")
    string(APPEND lumo_symbols "${name}\n")
    if(command AND NOT command IN_LIST lumo_commands)
        list(APPEND lumo_commands ${command})
        # Arguments that are a choice of words are offered after the operation's name.
        if(synopsis MATCHES "^[a-z0-9-]+(\\|[a-z0-9-]+)+$")
            string(REPLACE "|" " " choices "${synopsis}")
            string(APPEND LUMO_COMPLETION_CHOICES "        ${command}) choices=\"${choices}\" ;;\n")
        endif()
    endif()
endforeach()
# lumo_write_generated(<file> <text>): writes the file when its text changed, so that what depends
# on it is rebuilt only then.
function(lumo_write_generated path text)
    file(WRITE ${path}.new "${text}")
    configure_file(${path}.new ${path} COPYONLY)
    file(REMOVE ${path}.new)
endfunction()
lumo_write_generated(${LUMO_GENERATED_DIR}/LumoFx32.def "${lumo_def32}")
lumo_write_generated(${LUMO_GENERATED_DIR}/LumoFx64.def "${lumo_def64}")
lumo_write_generated(${LUMO_GENERATED_DIR}/symbols/lumofx.txt "${lumo_symbols}")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(LUMO_FX_DEF ${LUMO_GENERATED_DIR}/LumoFx64.def)
else()
    set(LUMO_FX_DEF ${LUMO_GENERATED_DIR}/LumoFx32.def)
endif()

# The completion scripts offer the operations (and run, batch's own word) as the first word.
list(JOIN lumo_commands " " LUMO_COMPLETION_OPERATIONS)
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumofx-completion.bash.in
    ${LUMO_GENERATED_DIR}/completion/lumofx.bash @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumofx-completion.zsh.in
    ${LUMO_GENERATED_DIR}/completion/_lumofx @ONLY)
