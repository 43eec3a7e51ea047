# The one helper through which every outside launch (system browser, file
# manager) goes. Included by shared/CMakeLists.txt and by anything that needs
# it before that file exists; defining it twice is harmless.
include_guard(GLOBAL)

add_library(kestrune_external_launcher STATIC "${CMAKE_CURRENT_LIST_DIR}/ExternalLauncher.cpp")
target_include_directories(kestrune_external_launcher PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(kestrune_external_launcher PUBLIC kestrune::juce_base)
add_library(kestrune::external_launcher ALIAS kestrune_external_launcher)
