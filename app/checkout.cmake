# The checkout window and the shared browser-view setup, for the desktop
# program and its tests. Included by app/CMakeLists.txt (and by tests/flow when
# that file is missing); needs the GUI libraries.
include_guard(GLOBAL)

if(NOT KESTRUNE_HEADLESS)
    include("${CMAKE_SOURCE_DIR}/shared/ExternalLauncher.cmake")
    include("${CMAKE_SOURCE_DIR}/shared/WebViewOptions.cmake")

    add_library(kestrune_checkout STATIC
        "${CMAKE_CURRENT_LIST_DIR}/CheckoutWindow.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/CheckoutWindow.h"
        # The window's place on the screen, with the main window's.
        "${CMAKE_CURRENT_LIST_DIR}/AppRules.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/AppRules.h")
    target_include_directories(kestrune_checkout PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(kestrune_checkout PUBLIC kestrune::juce_gui kestrune::session kestrune::external_launcher kestrune_webview_options kestrune_log_master)
endif()
