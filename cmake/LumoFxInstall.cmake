# The installable SDK: versioned shared libraries, install rules, the pkg-config and CMake
# packages, the manual page and their tests (the Debian packages: cmake/LumoFxPackage.cmake). Included at the end of the top
# CMakeLists.txt, once every library target exists.
#
# A new public library gets everything (VERSION/SOVERSION, RUNPATH, install, the LumoFx:: target,
# the exported-symbol test) from one line:   lumo_install_library(TARGET)
# and a list of its exports in cmake/symbols/TARGET.txt (the test says what to put there); the list
# of liblumofx is made from src/api/operations.inc (cmake/LumoOperations.cmake).

# Libraries go to the multiarch folder (lib/x86_64-linux-gnu) wherever the compiler names one,
# for every prefix: Debian's loader and pkg-config search it under /usr and /usr/local alike.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND CMAKE_LIBRARY_ARCHITECTURE)
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
        "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every installed file belongs to one of the Debian packages of cmake/LumoFxPackage.cmake, named
# by its install component: libs (the shared libraries), dev (headers, the unversioned links,
# pkg-config and CMake packages), tools (the command, its manual page and completion) and python
# (the module, installed for packages only).

set(LUMO_SDK_DIR ${PROJECT_SOURCE_DIR}/cmake)

# Windows: the DLLs carry a version resource and ship stripped. Nothing is installed there.
if(WIN32)
    if(CMAKE_RC_COMPILER)
        enable_language(RC)
        foreach(lumo_dll lumofx lumobase)
            if(lumo_dll STREQUAL lumofx)
                set(LUMO_RC_NAME LumoFx)
                set(LUMO_RC_DESCRIPTION "LumoFx image operations")
            else()
                set(LUMO_RC_NAME LumoBase)
                set(LUMO_RC_DESCRIPTION "LumoBase progress dialog and helpers of LumoFx")
            endif()
            configure_file(${LUMO_SDK_DIR}/version.rc.in
                ${CMAKE_BINARY_DIR}/version/${LUMO_RC_NAME}.rc @ONLY)
            target_sources(${lumo_dll} PRIVATE ${CMAKE_BINARY_DIR}/version/${LUMO_RC_NAME}.rc)
        endforeach()
    else()
        message(WARNING "windres is missing: the DLLs get no version resource")
    endif()
    # Release DLLs without symbols and debug sections (the import libraries come from the .def
    # files and do not change).
    target_link_options(lumofx PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    target_link_options(lumobase PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    if(LUMO_BUILD_TESTS AND CMAKE_RC_COMPILER)
        find_package(Python3 REQUIRED COMPONENTS Interpreter)
        set(lumo_stripped 0)
        if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
            set(lumo_stripped 1)
        endif()
        add_test(NAME Win32.VersionResource
            COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/win32/check-version.py
                ${PROJECT_VERSION} ${lumo_stripped} $<TARGET_FILE:lumofx> $<TARGET_FILE:lumobase>)
    endif()
    return()
endif()

# lumo_install_library(TARGET): VERSION and SOVERSION from project(), RUNPATH $ORIGIN once
# installed, the library and its LumoFx::TARGET imported target installed, and TARGET registered
# for the exported-symbol test. Include directories given as source paths are kept for the build
# tree only; the installed target uses the installed include directory.
set_property(GLOBAL PROPERTY LUMO_INSTALLED_LIBRARIES "")
function(lumo_install_library target)
    get_property(done GLOBAL PROPERTY LUMO_INSTALLED_LIBRARIES)
    if(target IN_LIST done)
        return()
    endif()
    set_target_properties(${target} PROPERTIES
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        INSTALL_RPATH "$ORIGIN")
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
        set(build_dirs "")
        foreach(dir IN LISTS dirs)
            if(dir MATCHES "^\\$<")
                list(APPEND build_dirs "${dir}")
            else()
                list(APPEND build_dirs "$<BUILD_INTERFACE:${dir}>")
            endif()
        endforeach()
        set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${build_dirs}")
    endif()
    install(TARGETS ${target} EXPORT LumoFxTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libs
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    set_property(GLOBAL APPEND PROPERTY LUMO_INSTALLED_LIBRARIES ${target})
endfunction()

# The public libraries and headers; lumoio and its header join when they exist.
foreach(lumo_lib lumoplatform lumobase lumofx lumoio)
    if(TARGET ${lumo_lib})
        lumo_install_library(${lumo_lib})
    endif()
endforeach()
foreach(lumo_header lumoplatform.h lumobase.h lumofx.h lumoio.h)
    if(EXISTS ${PROJECT_SOURCE_DIR}/include/${lumo_header})
        install(FILES ${PROJECT_SOURCE_DIR}/include/${lumo_header}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
    endif()
endforeach()

# The lumofx command: its version is the project's, and installed it finds the libraries in
# ../lib beside its own folder.
file(RELATIVE_PATH LUMO_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
if(NOT TARGET lumofx_cli AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt
    AND (NOT DEFINED LUMO_BUILD_TOOLS OR LUMO_BUILD_TOOLS))
    message(FATAL_ERROR "the lumofx command is built but its target is not lumofx_cli: "
        "name it in cmake/LumoFxInstall.cmake")
endif()
if(TARGET lumofx_cli)
    target_compile_definitions(lumofx_cli PRIVATE LUMOFX_VERSION_STRING="${PROJECT_VERSION}")
    set_target_properties(lumofx_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${LUMO_BIN_TO_LIB}")
    install(TARGETS lumofx_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

    # lumofx.1 is generated from docs/lumofx.md and installed compressed (gzip -n: no name or
    # time stamp, so the same source gives the same bytes).
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(LUMO_MANPAGE ${CMAKE_BINARY_DIR}/man/lumofx.1)
    add_custom_command(OUTPUT ${LUMO_MANPAGE} ${LUMO_MANPAGE}.gz
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/md2man.py
            ${PROJECT_SOURCE_DIR}/docs/lumofx.md ${LUMO_MANPAGE} ${PROJECT_VERSION}
        COMMAND gzip -9nkf ${LUMO_MANPAGE}
        DEPENDS ${PROJECT_SOURCE_DIR}/scripts/md2man.py ${PROJECT_SOURCE_DIR}/docs/lumofx.md
        COMMENT "Generating lumofx.1 from docs/lumofx.md" VERBATIM)
    add_custom_target(lumofx_manpage ALL DEPENDS ${LUMO_MANPAGE} ${LUMO_MANPAGE}.gz)
    install(FILES ${LUMO_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    # Completion of operations, their word arguments, options and file names in bash and zsh,
    # made from the operation list (cmake/LumoOperations.cmake).
    install(FILES ${LUMO_GENERATED_DIR}/completion/lumofx.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME lumofx
        COMPONENT tools)
    install(FILES ${LUMO_GENERATED_DIR}/completion/_lumofx
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)
endif()

# pkg-config files, relocatable: the prefix is found from the file's own folder.
file(RELATIVE_PATH LUMO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" LUMO_PC_TO_PREFIX "${LUMO_PC_TO_PREFIX}")
configure_file(${LUMO_SDK_DIR}/lumofx.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/lumofx.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/lumofx.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
if(TARGET lumoio)
    configure_file(${LUMO_SDK_DIR}/lumoio.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/lumoio.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/lumoio.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

# The CMake package: find_package(LumoFx 0.3) with LumoFx::lumofx, LumoFx::lumobase,
# LumoFx::lumoplatform and LumoFx::lumoio. A 0.x release is compatible with the same minor only.
set(LUMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/LumoFx)
install(EXPORT LumoFxTargets NAMESPACE LumoFx:: DESTINATION ${LUMO_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${LUMO_SDK_DIR}/LumoFxConfig.cmake.in
    ${CMAKE_BINARY_DIR}/LumoFxConfig.cmake INSTALL_DESTINATION ${LUMO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/LumoFxConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/LumoFxConfig.cmake ${CMAKE_BINARY_DIR}/LumoFxConfigVersion.cmake
    DESTINATION ${LUMO_CMAKE_DIR} COMPONENT dev)


# Tests of the installed SDK (tests/sdk/).
if(LUMO_BUILD_TESTS)
    set(LUMO_SDK_TESTS ${PROJECT_SOURCE_DIR}/tests/sdk)
    set(LUMO_SDK_WORK ${CMAKE_BINARY_DIR}/sdk-test)
    get_property(lumo_libs GLOBAL PROPERTY LUMO_INSTALLED_LIBRARIES)
    set(lumo_features "")
    if(TARGET lumoio)
        list(APPEND lumo_features lumoio)
    endif()
    if(TARGET lumofx_cli)
        list(APPEND lumo_features tools)
    endif()
    string(REPLACE ";" "," lumo_features "${lumo_features}")
    # Consumers of a sanitized build link the sanitizer runtime too.
    set(lumo_consumer_flags "")
    if(LUMO_SANITIZE)
        set(lumo_consumer_flags "-fsanitize=address,undefined")
    endif()

    # Every library exports exactly the names of its list.
    set(lumo_symbol_lists "")
    foreach(lumo_lib IN LISTS lumo_libs)
        set(lumo_symbol_list ${LUMO_SDK_DIR}/symbols/${lumo_lib}.txt)
        if(lumo_lib STREQUAL lumofx)
            set(lumo_symbol_list ${LUMO_GENERATED_DIR}/symbols/lumofx.txt)
        endif()
        list(APPEND lumo_symbol_lists ${lumo_symbol_list})
        add_test(NAME Sdk.ExportedSymbols.${lumo_lib}
            COMMAND bash ${LUMO_SDK_TESTS}/check-symbols.sh $<TARGET_FILE:${lumo_lib}>
                ${lumo_symbol_list})
    endforeach()

    # Every export has its entry in the API reference.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME Sdk.ApiReferenceCoversExports
        COMMAND ${Python3_EXECUTABLE} ${LUMO_SDK_TESTS}/check-api-docs.py
            ${PROJECT_SOURCE_DIR}/docs/api.md ${lumo_symbol_lists})

    # Install into a fresh prefix (the fixture of the tests below) and check what it holds.
    add_test(NAME Sdk.Install
        COMMAND bash ${LUMO_SDK_TESTS}/check-install.sh ${CMAKE_BINARY_DIR} ${LUMO_SDK_WORK}/prefix
            ${LUMO_SDK_DIR}/install-manifest.txt "${lumo_features}" ${CMAKE_INSTALL_LIBDIR}
            ${PROJECT_VERSION})
    set_tests_properties(Sdk.Install PROPERTIES FIXTURES_SETUP lumo_sdk_prefix
        RESOURCE_LOCK lumo_sdk_install)
    if(TARGET lumofx_cli)
        add_test(NAME Sdk.InstalledCommandWithoutBuildFolder
            COMMAND bash ${LUMO_SDK_TESTS}/check-relocated.sh ${LUMO_SDK_WORK}/prefix
                ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
        set_tests_properties(Sdk.InstalledCommandWithoutBuildFolder PROPERTIES
            FIXTURES_REQUIRED lumo_sdk_prefix)
        add_test(NAME Sdk.ManualPageMatchesDocs
            COMMAND ${Python3_EXECUTABLE} ${LUMO_SDK_TESTS}/check-manpage.py
                ${PROJECT_SOURCE_DIR}/docs/lumofx.md ${LUMO_MANPAGE} $<TARGET_FILE:lumofx_cli>)
    endif()
    add_test(NAME Sdk.ConsumerPkgConfig
        COMMAND bash ${LUMO_SDK_TESTS}/check-consumer.sh pkg-config ${LUMO_SDK_WORK}/prefix
            ${LUMO_SDK_WORK}/consumer-pc ${CMAKE_INSTALL_LIBDIR} "${lumo_consumer_flags}")
    add_test(NAME Sdk.ConsumerCMake
        COMMAND bash ${LUMO_SDK_TESTS}/check-consumer.sh cmake ${LUMO_SDK_WORK}/prefix
            ${LUMO_SDK_WORK}/consumer-cmake ${CMAKE_INSTALL_LIBDIR} "${lumo_consumer_flags}")
    set_tests_properties(Sdk.ConsumerPkgConfig Sdk.ConsumerCMake PROPERTIES
        FIXTURES_REQUIRED lumo_sdk_prefix)
endif()
