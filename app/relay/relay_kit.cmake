# The relay's tools for game developers: the demo controller, the recorder
# and the replay player. Socket-free; they reach the hub like a connection.
add_library(flyvane_relay_kit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/demo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replay_player.cpp)
target_link_libraries(flyvane_relay_kit PUBLIC flyvane_core Boost::json Threads::Threads)
