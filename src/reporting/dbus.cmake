# The reporting agent's D-Bus side: the service poller, which reads unit
# states from the systemd manager over the system bus (sdbus-c++).
find_package(sdbus-c++ REQUIRED)

add_library(ov_reporting_dbus STATIC ${CMAKE_CURRENT_LIST_DIR}/service_poller.cc)
target_link_libraries(ov_reporting_dbus PUBLIC ov_cloud SDBusCpp::sdbus-c++)
