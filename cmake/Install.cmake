# What `cmake --install` puts where: the executable, the desktop entry, the
# icon in every size the hicolor theme knows, and the AppStream metainfo.
# Prefix /usr/local unless told otherwise; DESTDIR is honoured as usual.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "/usr/local" CACHE PATH "Installation prefix" FORCE)
endif()

set(QUILLET_RESOURCE_DIR "${PROJECT_SOURCE_DIR}/src/app/resources")
set(QUILLET_GENERATED_DATA_DIR "${PROJECT_BINARY_DIR}/data")
set(QUILLET_ICON_SIZES 16 24 32 48 256)

install(TARGETS quillet RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

configure_file("${QUILLET_RESOURCE_DIR}/quillet.desktop.in"
    "${QUILLET_GENERATED_DATA_DIR}/${QUILLET_APP_ID}.desktop" @ONLY)
configure_file("${QUILLET_RESOURCE_DIR}/quillet.metainfo.xml.in"
    "${QUILLET_GENERATED_DATA_DIR}/${QUILLET_APP_ID}.metainfo.xml" @ONLY)

install(FILES "${QUILLET_GENERATED_DATA_DIR}/${QUILLET_APP_ID}.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${QUILLET_GENERATED_DATA_DIR}/${QUILLET_APP_ID}.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

foreach(size IN LISTS QUILLET_ICON_SIZES)
    install(FILES "${QUILLET_RESOURCE_DIR}/quillet-${size}.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
        RENAME "${QUILLET_APP_ID}.png")
endforeach()
install(FILES "${QUILLET_RESOURCE_DIR}/quillet.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
    RENAME "${QUILLET_APP_ID}.svg")
