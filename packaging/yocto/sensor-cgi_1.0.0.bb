SUMMARY = "sensor.cgi, the CGI program behind the camera's image-settings page"
DESCRIPTION = "Reports, checks, saves and previews the image settings of /sysconf/conf.img \
and tells the image daemon of each change."
LICENSE = "CLOSED"

# The source tree this recipe lives in; a layer that keeps the recipe elsewhere sets EXTERNALSRC.
inherit externalsrc cmake pkgconfig
inherit systemd update-rc.d useradd
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '..', '..'))}"
EXTERNALSRC_BUILD ?= "${WORKDIR}/build"

DEPENDS = "libevent"

# The cgi-bin folder below the web server's document root, and that document root for the page,
# which asks for cgi-bin/sensor.cgi beside itself.
SENSOR_CGI_DIR ?= "/www/pages/cgi-bin"
SENSOR_PAGE_DIR ?= "/www/pages"

# With onvif, onvif-discovery comes along with a systemd unit and a sysvinit script; the image's
# init system takes the one it runs.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DSENSOR_CGI_INSTALL_DIR=${SENSOR_CGI_DIR} \
-DSENSOR_DISCOVERY_SERVICES=systemd,sysv -DSENSOR_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
-DSENSOR_INIT_SCRIPT_DIR=${sysconfdir}/init.d -DSENSOR_WEB_USER=sensorweb -DSENSOR_WEB_SERVICES=systemd,sysv"

# The user the web server becomes once it has read its key, and both programs run as.
USERADD_PACKAGES = "${PN}"
USERADD_PARAM:${PN} = "--system --no-create-home --home-dir /nonexistent --shell /bin/false --user-group sensorweb"

PACKAGECONFIG ??= ""
# With the page, lighttpd started at boot as that user (sensor-web.service), after the first
# certificate (web-cert, with the openssl command) and onvif.cgi's folder.
PACKAGECONFIG[page] = "-DSENSOR_INSTALL_PAGE=ON -DSENSOR_PAGE_INSTALL_DIR=${SENSOR_PAGE_DIR},-DSENSOR_INSTALL_PAGE=OFF,,lighttpd lighttpd-module-openssl openssl-bin"
# onvif.cgi, the ONVIF Imaging service, into the same CGI folder.
PACKAGECONFIG[onvif] = "-DSENSOR_BUILD_ONVIF=ON,-DSENSOR_BUILD_ONVIF=OFF,expat nettle"

# The page's server snippets go to ${datadir}/sensor-cgi/servers, outside the document root.
FILES:${PN} += "${SENSOR_CGI_DIR} ${SENSOR_PAGE_DIR} ${datadir}/sensor-cgi ${sbindir} \
${nonarch_libdir}/sysusers.d ${nonarch_libdir}/tmpfiles.d"

SYSTEMD_SERVICE:${PN} = "${@bb.utils.contains('PACKAGECONFIG', 'onvif', 'onvif-discovery.service', '', d)} \
${@bb.utils.contains('PACKAGECONFIG', 'page', 'sensor-web.service', '', d)}"
SYSTEMD_AUTO_ENABLE:${PN} = "enable"
INITSCRIPT_NAME = "onvif-discovery"
INITSCRIPT_PARAMS = "defaults 95 10"
FILES:${PN} += "${systemd_system_unitdir} ${sysconfdir}/init.d"
