# The Debian packages, made by `cpack -G DEB` in the build folder from the install components of
# cmake/LumoFxInstall.cmake and python/CMakeLists.txt:
#   liblumofx0       (libs)    the four shared libraries, with their shlibs file
#   liblumofx-dev    (dev)     headers, unversioned links, pkg-config and CMake packages
#   lumofx-tools     (tools)   the lumofx command, its manual page, bash and zsh completion
#   python3-lumofx   (python)  the module for the Python it was built with
# Each carries its copyright file and changelog. Versions are the project's; the binaries are
# stripped (a Release build has no debug information to keep in a -dbgsym package). Included at
# the end of the top CMakeLists.txt, once every install rule exists.
if(WIN32)
    return()
endif()

# The maintainer of the packages. The default address is on example.org, reserved by RFC 2606 so
# that it can never belong to anyone: the project has no domain of its own, and a guessed one
# could deliver mail to a stranger. A distribution or a release builder names itself here.
set(LUMO_PACKAGE_MAINTAINER "LumoFx developers <lumofx-devel@example.org>" CACHE STRING
    "Maintainer of the Debian packages: Name <address>")

set(LUMO_LIBS_PACKAGE liblumofx${PROJECT_VERSION_MAJOR})
set(LUMO_DEB_DIR ${CMAKE_BINARY_DIR}/debian)
set(lumo_packages ${LUMO_LIBS_PACKAGE} liblumofx-dev)
set(lumo_components libs dev)
if(TARGET lumofx_cli)
    list(APPEND lumo_packages lumofx-tools)
    list(APPEND lumo_components tools)
endif()
if(TARGET lumofx_python)
    list(APPEND lumo_packages python3-lumofx)
    list(APPEND lumo_components python)
endif()

# The changelog's date and the copyright's year: the configure time, or SOURCE_DATE_EPOCH where
# it is set.
string(TIMESTAMP LUMO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP LUMO_COPYRIGHT_YEAR "%Y" UTC)
configure_file(${LUMO_SDK_DIR}/debian/changelog.in ${LUMO_DEB_DIR}/changelog @ONLY)
configure_file(${LUMO_SDK_DIR}/debian/copyright.in ${LUMO_DEB_DIR}/copyright @ONLY)
configure_file(${LUMO_SDK_DIR}/debian/liblumofx.lintian-overrides.in
    ${LUMO_DEB_DIR}/${LUMO_LIBS_PACKAGE} @ONLY)
add_custom_command(OUTPUT ${LUMO_DEB_DIR}/changelog.gz
    COMMAND gzip -9nkf ${LUMO_DEB_DIR}/changelog
    DEPENDS ${LUMO_DEB_DIR}/changelog VERBATIM)
add_custom_target(lumofx_debian_files ALL DEPENDS ${LUMO_DEB_DIR}/changelog.gz)

# The documents of each package, installed by the package's component only (EXCLUDE_FROM_ALL:
# `cmake --install` leaves them out).
foreach(lumo_package lumo_component IN ZIP_LISTS lumo_packages lumo_components)
    install(FILES ${LUMO_DEB_DIR}/copyright ${LUMO_DEB_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${lumo_package}
        COMPONENT ${lumo_component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${LUMO_DEB_DIR}/${LUMO_LIBS_PACKAGE}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT libs EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${lumo_components})
set(CPACK_PACKAGE_NAME lumofx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "LumoFx developers")
set(CPACK_PACKAGE_CONTACT "${LUMO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The project's own libraries are found in the build's folder; their dependency is named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(lumo_needs_libs "${LUMO_LIBS_PACKAGE} (= ${PROJECT_VERSION})")

# The runtime package's shlibs file: what a package linked with each library depends on. A 0.x
# release is compatible within its minor version only (as the CMake package says; the soname
# stays lib*.so.0), so the dependency ends before the next minor version.
if(PROJECT_VERSION_MAJOR EQUAL 0)
    math(EXPR lumo_next_minor "${PROJECT_VERSION_MINOR} + 1")
    set(lumo_shlibs_depends "${LUMO_LIBS_PACKAGE} (>= ${PROJECT_VERSION}), \
${LUMO_LIBS_PACKAGE} (<< 0.${lumo_next_minor}~)")
else()
    set(lumo_shlibs_depends "${LUMO_LIBS_PACKAGE} (>= ${PROJECT_VERSION})")
endif()
set(lumo_shlibs "")
get_property(lumo_shared_libraries GLOBAL PROPERTY LUMO_INSTALLED_LIBRARIES)
foreach(lumo_lib IN LISTS lumo_shared_libraries)
    string(APPEND lumo_shlibs "lib${lumo_lib} ${PROJECT_VERSION_MAJOR} ${lumo_shlibs_depends}\n")
endforeach()
file(WRITE ${LUMO_DEB_DIR}/libs/shlibs "${lumo_shlibs}")
list(APPEND CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${LUMO_DEB_DIR}/libs/shlibs)

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME ${LUMO_LIBS_PACKAGE})
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
# The loader's cache is refreshed by dpkg's ldconfig trigger. CPack would add maintainer scripts
# that run ldconfig themselves; scripts of the package's own, that do nothing, take their place.
foreach(lumo_script triggers postinst postrm)
    configure_file(${LUMO_SDK_DIR}/debian/liblumofx.${lumo_script} ${LUMO_DEB_DIR}/libs/${lumo_script}
        COPYONLY)
    list(APPEND CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${LUMO_DEB_DIR}/libs/${lumo_script})
endforeach()
set(CPACK_COMPONENT_LIBS_DESCRIPTION "image operations on packed DIBs (shared libraries)
LumoFx performs image operations (depth conversion, rotation, resizing, colour
adjustments, filters) on packed DIBs held in movable memory blocks.
This package holds the shared libraries: liblumofx (the operations),
liblumobase (progress reporting and helpers), liblumoplatform (the memory,
clipboard and device layer) and liblumoio (image files: BMP, PNG, JPEG, TIFF,
GIF and WebP).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblumofx-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lumo_needs_libs}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "image operations on packed DIBs (development files)
LumoFx performs image operations on packed DIBs held in movable memory blocks.
This package holds the C headers, the unversioned library links, the
pkg-config files (lumofx for the operations, lumoio for image files as well)
and the CMake package (find_package(LumoFx)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME lumofx-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${lumo_needs_libs}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "image operations on packed DIBs (command-line tool)
The lumofx command applies the operations of the LumoFx library to image files
(BMP, PNG, JPEG, TIFF, GIF, WebP): one file, a chain of steps, or a folder of
files in parallel, and shows what a file holds (lumofx info).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-lumofx)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET lumofx_python)
    # The extension is built for one Python version (its file name says which).
    set(lumo_py ${LUMO_PYTHON_VERSION_MAJOR}.${LUMO_PYTHON_VERSION_MINOR})
    math(EXPR lumo_py_next "${LUMO_PYTHON_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${lumo_needs_libs}, python3 (>= ${lumo_py}~), \
python3 (<< ${LUMO_PYTHON_VERSION_MAJOR}.${lumo_py_next}), python3-numpy")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-pil")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "image operations on packed DIBs (Python 3 module)
The lumofx module gives every operation of the LumoFx library to Python, on
numpy arrays and Pillow images, and reads and writes image files.")
include(CPack)

# The packages: their files, lintian, and a host built against their unpacked contents. Packages
# are made from plain builds; a sanitized one makes none worth checking.
if(LUMO_BUILD_TESTS AND NOT LUMO_SANITIZE AND NOT LUMO_TSAN)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(lumo_python "")
    if(TARGET lumofx_python)
        set(lumo_python ${LUMO_PYTHON_EXECUTABLE})
    endif()
    string(REPLACE ";" "," lumo_package_list "${lumo_packages}")
    add_test(NAME Sdk.DebianPackages
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/sdk/check-deb.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/sdk-test/deb ${LUMO_SDK_DIR}/install-manifest.txt
            "${lumo_features}" ${CMAKE_INSTALL_LIBDIR} ${PROJECT_VERSION} "${lumo_package_list}"
            "${lumo_python}" ${PROJECT_SOURCE_DIR})
    set_tests_properties(Sdk.DebianPackages PROPERTIES RESOURCE_LOCK lumo_sdk_install TIMEOUT 600)
endif()
