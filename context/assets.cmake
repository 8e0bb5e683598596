# The start page and the window icon become constants of zb_context, so the
# program reads no file at run time. Keys are paths below dist/ as the built
# start page left it; hidden files are the tools' own, not the page's.
set(ZB_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
file(GLOB_RECURSE zb_dist_files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${ZB_DIST_DIR}
     ${ZB_DIST_DIR}/*)
list(FILTER zb_dist_files EXCLUDE REGEX "(^|/)\\.")
list(SORT zb_dist_files)
# Stored order: the scripts, then the pages, then the rest, each by path.
set(zb_scripts ${zb_dist_files})
list(FILTER zb_scripts INCLUDE REGEX "\\.m?js$")
set(zb_pages ${zb_dist_files})
list(FILTER zb_pages INCLUDE REGEX "\\.html$")
set(zb_others ${zb_dist_files})
list(FILTER zb_others EXCLUDE REGEX "\\.(m?js|html)$")
set(ZB_ASSET_KEYS)
set(zb_asset_files)
foreach(file ${zb_scripts} ${zb_pages} ${zb_others})
  list(APPEND ZB_ASSET_KEYS /${file})
  list(APPEND zb_asset_files ${ZB_DIST_DIR}/${file})
endforeach()
if(NOT ZB_ASSET_KEYS)
  message(FATAL_ERROR "${ZB_DIST_DIR} holds no start page")
endif()

set(ZB_WINDOW_ICON ${PROJECT_SOURCE_DIR}/icons/32x32.png)
set(ZB_BUILT_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/generated/built_assets.cpp)

add_custom_command(
  OUTPUT ${ZB_BUILT_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND zb_asset_gen ${ZB_BUILT_ASSETS} ${ZB_WINDOW_ICON} ${ZB_DIST_DIR} ${ZB_ASSET_KEYS}
  DEPENDS zb_asset_gen ${zb_asset_files} ${ZB_WINDOW_ICON}
  COMMENT "Compressing the start page and decoding the window icon"
  VERBATIM)
target_sources(zb_context PRIVATE ${ZB_BUILT_ASSETS})
