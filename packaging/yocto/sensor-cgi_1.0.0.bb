SUMMARY = "sensor.cgi, the CGI program behind the camera's image-settings page"
DESCRIPTION = "Reports, checks, saves and previews the image settings of /sysconf/conf.img \
and tells the image daemon of each change."
LICENSE = "CLOSED"

# The source tree this recipe lives in; a layer that keeps the recipe elsewhere sets EXTERNALSRC.
inherit externalsrc cmake pkgconfig
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '..', '..'))}"
EXTERNALSRC_BUILD ?= "${WORKDIR}/build"

DEPENDS = "libevent"

# The cgi-bin folder below the web server's document root, and that document root for the page,
# which asks for cgi-bin/sensor.cgi beside itself.
SENSOR_CGI_DIR ?= "/www/pages/cgi-bin"
SENSOR_PAGE_DIR ?= "/www/pages"

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DSENSOR_CGI_INSTALL_DIR=${SENSOR_CGI_DIR}"

PACKAGECONFIG ??= ""
PACKAGECONFIG[page] = "-DSENSOR_INSTALL_PAGE=ON -DSENSOR_PAGE_INSTALL_DIR=${SENSOR_PAGE_DIR},-DSENSOR_INSTALL_PAGE=OFF"
# onvif.cgi, the ONVIF Imaging service, into the same CGI folder.
PACKAGECONFIG[onvif] = "-DSENSOR_BUILD_ONVIF=ON,-DSENSOR_BUILD_ONVIF=OFF,expat nettle"

FILES:${PN} += "${SENSOR_CGI_DIR} ${SENSOR_PAGE_DIR}"
