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
    foreach(file IN LISTS ARG_FILES)
        list(FIND generated "${file}" gi)
        list(FIND fallbacks "${file}" fi)
        if(gi GREATER_EQUAL 0)
            math(EXPR ti "${gi} + 1")
            list(GET generated ${ti} gen_target)
            list(APPEND inputs "${file}")
            list(APPEND depends "${file}" ${gen_target})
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
