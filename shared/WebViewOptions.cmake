# The one browser-view setup of both deliverables (needs the GUI libraries).
include_guard(GLOBAL)

if(NOT KESTRUNE_HEADLESS)
    add_library(kestrune_webview_options STATIC
        "${CMAKE_CURRENT_LIST_DIR}/WebViewOptions.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/WebViewOptions.h")
    set_target_properties(kestrune_webview_options PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(kestrune_webview_options PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(kestrune_webview_options PUBLIC kestrune::juce_gui)
endif()
