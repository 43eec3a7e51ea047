# JUCE 8.0.6, unpacked from Debian's archive by tools/fetch-juce.sh, compiled
# once per build folder into a few static libraries that every target shares.
# Module targets are never linked directly: each consumer would compile the
# modules again.

include_guard(GLOBAL)

file(GLOB _kestrune_juce_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/juce-patches/*.patch")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/tools/fetch-juce.sh" ${_kestrune_juce_patches})

# The tree this folder was configured with stays while it fits the patches,
# whoever configures it again (the cache folder follows HOME).
set(_in_use "")
if(KESTRUNE_JUCE_TREE AND NOT KESTRUNE_REFETCH_JUCE)
    set(_in_use "${KESTRUNE_JUCE_TREE}")
endif()
execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "KESTRUNE_JUCE_TREE=${_in_use}" bash "${CMAKE_SOURCE_DIR}/tools/fetch-juce.sh"
    OUTPUT_VARIABLE _tree
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _fetch_rc)
if(NOT _fetch_rc EQUAL 0 OR NOT EXISTS "${_tree}/.complete")
    message(FATAL_ERROR "JUCE 8.0.6 could not be fetched (tools/fetch-juce.sh failed)")
endif()
set(KESTRUNE_JUCE_TREE "${_tree}" CACHE INTERNAL "Unpacked JUCE tree")
set(JUCE_MODULES_DIR "${_tree}/usr/share/juce/modules" CACHE INTERNAL "The path to JUCE modules")
set(JUCE_CMAKE_UTILS_DIR "${_tree}/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6")

# Our own binary-data tool stands in for the packaged juceaide.
add_executable(kestrune_juceaide "${CMAKE_SOURCE_DIR}/tools/juceaide/main.cpp")
set_target_properties(kestrune_juceaide PROPERTIES CXX_VISIBILITY_PRESET default)
add_executable(juce::juceaide ALIAS kestrune_juceaide)

include("${JUCE_CMAKE_UTILS_DIR}/JUCEModuleSupport.cmake")
if(NOT KESTRUNE_HEADLESS)
    include("${JUCE_CMAKE_UTILS_DIR}/JUCEUtils.cmake")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTRUNE_AUDIO_LIBS REQUIRED IMPORTED_TARGET flac vorbisenc vorbisfile vorbis ogg)
pkg_check_modules(KESTRUNE_CURL REQUIRED IMPORTED_TARGET libcurl)
# Debian's modules use the system's zlib, libpng and libjpeg instead of JUCE's copies.
pkg_check_modules(KESTRUNE_ZLIB REQUIRED IMPORTED_TARGET zlib)
if(NOT KESTRUNE_HEADLESS)
    pkg_check_modules(KESTRUNE_IMAGE_LIBS REQUIRED IMPORTED_TARGET libpng libjpeg)
endif()
if(NOT KESTRUNE_HEADLESS)
    # JUCE only looks for WebKitGTK optionally and then quietly builds a browser
    # view that shows nothing: insist on it here.
    pkg_check_modules(KESTRUNE_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-x11-3.0)
endif()

set(_base_modules juce_core juce_events juce_data_structures juce_audio_basics
                  juce_audio_formats juce_dsp juce_cryptography)
set(_gui_modules  juce_graphics juce_gui_basics juce_gui_extra)
set(_proc_modules juce_audio_processors juce_audio_devices juce_audio_utils)
foreach(_m IN LISTS _base_modules)
    juce_add_module("${JUCE_MODULES_DIR}/${_m}" ALIAS_NAMESPACE juce)
endforeach()
if(NOT KESTRUNE_HEADLESS)
    foreach(_m IN LISTS _gui_modules _proc_modules)
        juce_add_module("${JUCE_MODULES_DIR}/${_m}" ALIAS_NAMESPACE juce)
    endforeach()
    juce_add_module("${JUCE_MODULES_DIR}/juce_audio_plugin_client" ALIAS_NAMESPACE juce)
endif()

# A module target links the modules it depends on, and with them their
# sources: each shared library would compile its dependencies again. The
# libraries below are layered instead, so those links are dropped.
set(_all_modules ${_base_modules})
if(NOT KESTRUNE_HEADLESS)
    list(APPEND _all_modules ${_gui_modules} ${_proc_modules} juce_audio_plugin_client)
endif()
foreach(_m IN LISTS _all_modules)
    get_target_property(_deps ${_m} INTERFACE_LINK_LIBRARIES)
    if(_deps)
        set(_kept)
        foreach(_d IN LISTS _deps)
            string(REGEX REPLACE "^juce::" "" _bare "${_d}")
            if(NOT _bare IN_LIST _all_modules)
                list(APPEND _kept "${_d}")
            endif()
        endforeach()
        set_property(TARGET ${_m} PROPERTY INTERFACE_LINK_LIBRARIES "${_kept}")
    endif()
endforeach()

# Settings every JUCE translation unit of ours shares. Debian's "+ds" modules
# leave out JUCE's copies of FLAC and Ogg Vorbis; the system's are linked.
add_library(kestrune_juce_settings INTERFACE)
target_compile_definitions(kestrune_juce_settings INTERFACE
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
        JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_WEB_BROWSER=1
    JUCE_USE_WIN_WEBVIEW2_WITH_STATIC_LINKING=0
    JUCE_USE_XRANDR=1
    JUCE_USE_XINERAMA=1
    JUCE_USE_XSHM=1
    JUCE_USE_XRENDER=1
    JUCE_USE_XCURSOR=1
    JUCE_JACK=0
    JUCE_ALSA=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_HANDLE_MULTIPLE_INSTANCES=0
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1>)
target_compile_features(kestrune_juce_settings INTERFACE cxx_std_17)

# kestrune_make_juce_library(<name> MODULES <module targets> [DEFINES <defs>] [LINK <libs>])
# A static library holding the listed modules' code, compiled here once, which
# hands its consumers the modules' include paths and definitions.
function(kestrune_make_juce_library name)
    cmake_parse_arguments(ARG "" "" "MODULES;DEFINES;LINK" ${ARGN})
    add_library(${name} STATIC)
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${name} PRIVATE ${ARG_MODULES})
    target_link_libraries(${name} PUBLIC kestrune_juce_settings ${ARG_LINK})
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
    foreach(_m IN LISTS ARG_MODULES)
        target_include_directories(${name} SYSTEM INTERFACE $<TARGET_PROPERTY:${_m},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_definitions(${name} INTERFACE $<TARGET_PROPERTY:${_m},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
    target_compile_options(${name} PRIVATE -w)
endfunction()

find_package(Threads REQUIRED)
kestrune_make_juce_library(kestrune_juce_base
    MODULES ${_base_modules}
    LINK PkgConfig::KESTRUNE_AUDIO_LIBS PkgConfig::KESTRUNE_CURL PkgConfig::KESTRUNE_ZLIB Threads::Threads ${CMAKE_DL_LIBS})
add_library(kestrune::juce_base ALIAS kestrune_juce_base)

if(NOT KESTRUNE_HEADLESS)
    # Plug-ins extract JUCE's web helper program and run it; an application runs
    # itself in the helper's role, so the same library serves both.
    add_library(kestrune_web_helper_anchor INTERFACE)
    set_target_properties(kestrune_web_helper_anchor PROPERTIES JUCE_GENERATED_SOURCES_DIRECTORY
        "${CMAKE_BINARY_DIR}/juce_web_helper")
    _juce_create_embedded_linux_subprocess_target(_web_helper kestrune_web_helper_anchor)

    kestrune_make_juce_library(kestrune_juce_gui
        MODULES ${_gui_modules} ${_web_helper}
        LINK kestrune::juce_base PkgConfig::KESTRUNE_IMAGE_LIBS)
    # GTK and WebKitGTK are opened at run time by JUCE; only their headers are needed.
    target_include_directories(kestrune_juce_gui SYSTEM PRIVATE
        $<TARGET_PROPERTY:PkgConfig::KESTRUNE_WEBKIT,INTERFACE_INCLUDE_DIRECTORIES>)
    add_library(kestrune::juce_gui ALIAS kestrune_juce_gui)

    kestrune_make_juce_library(kestrune_juce_plugin
        MODULES ${_proc_modules}
        DEFINES JUCE_PLUGINHOST_VST3=0 JUCE_PLUGINHOST_LADSPA=0 JUCE_PLUGINHOST_LV2=0
        LINK kestrune::juce_gui)
    add_library(kestrune::juce_plugin ALIAS kestrune_juce_plugin)

    kestrune_make_juce_library(kestrune_juce_host
        MODULES ${_proc_modules}
        DEFINES JUCE_PLUGINHOST_VST3=1 JUCE_PLUGINHOST_LADSPA=0 JUCE_PLUGINHOST_LV2=0
        LINK kestrune::juce_gui)
    add_library(kestrune::juce_host ALIAS kestrune_juce_host)

    # The plug-in client module is compiled by the plug-in itself; what it
    # depends on comes from the shared library instead of a second compile.
    set_property(TARGET juce_audio_plugin_client PROPERTY INTERFACE_LINK_LIBRARIES kestrune::juce_plugin)
endif()

# kestrune_add_vst3(<target> <juce_add_plugin arguments>)
# A VST3 plug-in on JUCE's own plug-in rules, linked against kestrune::juce_plugin.
function(kestrune_add_vst3 target)
    juce_add_plugin(${target} FORMATS VST3 ${ARGN})
    target_link_libraries(${target} PRIVATE kestrune::juce_plugin)
    target_compile_definitions(${target} PUBLIC JUCE_WEB_BROWSER=1 JUCE_USE_CURL=1)
endfunction()
