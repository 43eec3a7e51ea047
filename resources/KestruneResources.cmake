# Stored web files: turns web files into a static library of byte arrays with
# the name lists and hash lookup of the generated `BinaryData` namespace.
#
#   kestrune_add_web_resources(<target>
#       FILES <path>...              stored files, in the order of the name lists
#       [NAMESPACE <name>]           default BinaryData
#       [FALLBACK <path> <fallback>] store <fallback> under <path>'s file name
#                                    while <path> does not exist (repeatable)
#       [GENERATED <path> <target>]  <path> is written by the custom target
#                                    <target> during the build (repeatable))
#
# A listed file that is missing (not generated, no fallback) is left out of
# the library with a configure message: the web files arrive over time. Once
# it exists, the next build stores it, because the web folder is globbed with
# CONFIGURE_DEPENDS. Editing any stored file regenerates the arrays.
#
# The library exposes `BinaryData.h` (include it as <BinaryData.h>).

include_guard(GLOBAL)

if(NOT TARGET kestrune-resgen)
    add_executable(kestrune-resgen "${CMAKE_CURRENT_LIST_DIR}/generator/ResourceGenerator.cpp")
    target_include_directories(kestrune-resgen PRIVATE "${CMAKE_CURRENT_LIST_DIR}/generator")
    target_compile_features(kestrune-resgen PRIVATE cxx_std_17)
    # The generator runs at build time; sanitizer flags would only slow it down.
    set_target_properties(kestrune-resgen PROPERTIES OUTPUT_NAME kestrune-resgen)
endif()

# Adding a web file (or the web folder itself) must re-run configure so that
# the file gets stored.
file(GLOB _kestrune_top_level LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/*")
if(EXISTS "${CMAKE_SOURCE_DIR}/web")
    file(GLOB_RECURSE _kestrune_web_files LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/web/*")
endif()

# Bundles: web/bundles.json names stored files that tools/web-bundle.js
# builds from module sources. They are built into the build folder once for
# every library that stores them; editing a module or the manifest rebuilds.
set(KESTRUNE_WEB_BUNDLE_DIR "${CMAKE_BINARY_DIR}/web-bundles" CACHE INTERNAL "Where the web bundles are built")
if(EXISTS "${CMAKE_SOURCE_DIR}/web/bundles.json" AND NOT TARGET kestrune_web_bundles)
    find_program(KESTRUNE_NODE node)
    if(NOT KESTRUNE_NODE)
        message(FATAL_ERROR "node is needed to build the web bundles named in web/bundles.json")
    endif()
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        "${CMAKE_SOURCE_DIR}/web/bundles.json" "${CMAKE_SOURCE_DIR}/tools/web-bundle.js")

    file(READ "${CMAKE_SOURCE_DIR}/web/bundles.json" _manifest)
    string(JSON _count LENGTH "${_manifest}")
    set(_bundles "")
    set(_outputs "")
    if(_count GREATER 0)
        math(EXPR _last "${_count} - 1")
        foreach(i RANGE ${_last})
            string(JSON _name MEMBER "${_manifest}" ${i})
            if(NOT _name MATCHES "^\\$")
                list(APPEND _bundles "${_name}")
                list(APPEND _outputs "${KESTRUNE_WEB_BUNDLE_DIR}/${_name}")
            endif()
        endforeach()
    endif()

    execute_process(
        COMMAND "${KESTRUNE_NODE}" "${CMAKE_SOURCE_DIR}/tools/web-bundle.js" --deps
                --manifest "${CMAKE_SOURCE_DIR}/web/bundles.json"
        OUTPUT_VARIABLE _deps OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "web bundles: tools/web-bundle.js --deps failed: ${_err}")
    endif()
    string(REPLACE "\n" ";" _deps "${_deps}")

    add_custom_command(
        OUTPUT ${_outputs}
        COMMAND "${KESTRUNE_NODE}" "${CMAKE_SOURCE_DIR}/tools/web-bundle.js" "${KESTRUNE_WEB_BUNDLE_DIR}"
                --manifest "${CMAKE_SOURCE_DIR}/web/bundles.json"
        DEPENDS ${_deps} "${CMAKE_SOURCE_DIR}/tools/web-bundle.js"
        COMMENT "Building web bundles"
        VERBATIM)
    add_custom_target(kestrune_web_bundles DEPENDS ${_outputs})
    set_property(GLOBAL PROPERTY KESTRUNE_WEB_BUNDLES "${_bundles}")
endif()

function(kestrune_add_web_resources target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "NAMESPACE" "FILES;FALLBACK;GENERATED")
    if(NOT ARG_NAMESPACE)
        set(ARG_NAMESPACE BinaryData)
    endif()

    set(fallbacks ${ARG_FALLBACK})
    set(generated ${ARG_GENERATED})
    set(inputs "")
    set(depends "")
    set(gen_targets "")
    set(missing "")
    # Listed files that are bundles come from the bundle step.
    get_property(bundles GLOBAL PROPERTY KESTRUNE_WEB_BUNDLES)
    foreach(bundle IN LISTS bundles)
        list(APPEND generated "${CMAKE_SOURCE_DIR}/web/${bundle}" kestrune_web_bundles)
    endforeach()

    foreach(file IN LISTS ARG_FILES)
        list(FIND generated "${file}" gi)
        list(FIND fallbacks "${file}" fi)
        if(gi GREATER_EQUAL 0)
            math(EXPR ti "${gi} + 1")
            list(GET generated ${ti} gen_target)
            set(actual "${file}")
            if(gen_target STREQUAL "kestrune_web_bundles")
                file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/web" "${file}")
                set(actual "${KESTRUNE_WEB_BUNDLE_DIR}/${rel}")
            endif()
            list(APPEND inputs "${actual}")
            list(APPEND depends "${actual}" ${gen_target})
            list(APPEND gen_targets ${gen_target})
        elseif(EXISTS "${file}")
            list(APPEND inputs "${file}")
            list(APPEND depends "${file}")
        elseif(fi GREATER_EQUAL 0)
            math(EXPR ti "${fi} + 1")
            list(GET fallbacks ${ti} fallback)
            # Stored under the missing file's name, so lookups by name still work.
            get_filename_component(name "${file}" NAME)
            set(copy "${CMAKE_CURRENT_BINARY_DIR}/${target}-fallback/${name}")
            configure_file("${fallback}" "${copy}" COPYONLY)
            list(APPEND inputs "${copy}")
            list(APPEND depends "${copy}" "${fallback}")
            message(STATUS "${target}: ${file} not present yet, storing placeholder ${fallback}")
        else()
            get_filename_component(name "${file}" NAME)
            list(APPEND missing "${name}")
        endif()
    endforeach()

    if(missing)
        list(JOIN missing ", " missing_text)
        message(STATUS "${target}: not present yet, not stored: ${missing_text}")
    endif()
    if(NOT inputs)
        message(FATAL_ERROR "${target}: none of the stored web files exist")
    endif()

    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-generated")
    set(header "${out_dir}/BinaryData.h")
    set(source "${out_dir}/BinaryData.cpp")
    file(MAKE_DIRECTORY "${out_dir}")

    add_custom_command(
        OUTPUT "${header}" "${source}"
        COMMAND kestrune-resgen --header "${header}" --source "${source}" --namespace "${ARG_NAMESPACE}" ${inputs}
        DEPENDS kestrune-resgen ${depends}
        COMMENT "Storing web files for ${target}"
        VERBATIM)

    add_library(${target} STATIC "${source}" "${header}")
    target_include_directories(${target} PUBLIC "${out_dir}")
    target_compile_features(${target} PUBLIC cxx_std_17)
    if(gen_targets)
        add_dependencies(${target} ${gen_targets})
    endif()
endfunction()
