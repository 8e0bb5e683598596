# The start page and the window icon become constants of zb_context, so the
# program reads no file at run time. Keys are paths below dist/, in stored order.
set(ZB_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(ZB_ASSET_KEYS /assets/index-D3mGpaDu.js /index.html /assets/index-BEA8J9fr.css)
set(ZB_WINDOW_ICON ${PROJECT_SOURCE_DIR}/icons/32x32.png)
set(ZB_BUILT_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/generated/built_assets.cpp)

set(zb_asset_files)
foreach(key ${ZB_ASSET_KEYS})
  list(APPEND zb_asset_files ${ZB_DIST_DIR}${key})
endforeach()

add_custom_command(
  OUTPUT ${ZB_BUILT_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND zb_asset_gen ${ZB_BUILT_ASSETS} ${ZB_WINDOW_ICON} ${ZB_DIST_DIR} ${ZB_ASSET_KEYS}
  DEPENDS zb_asset_gen ${zb_asset_files} ${ZB_WINDOW_ICON}
  COMMENT "Compressing the start page and decoding the window icon"
  VERBATIM)
target_sources(zb_context PRIVATE ${ZB_BUILT_ASSETS})
