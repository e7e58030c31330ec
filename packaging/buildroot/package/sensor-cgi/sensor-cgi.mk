################################################################################
#
# sensor-cgi
#
################################################################################

SENSOR_CGI_VERSION = 1.0.0
# The source tree this external tree lives in.
SENSOR_CGI_SITE = $(BR2_EXTERNAL_SENSOR_CGI_PATH)/../..
SENSOR_CGI_SITE_METHOD = local
SENSOR_CGI_DEPENDENCIES = host-pkgconf libevent

SENSOR_CGI_CONF_OPTS = \
	-DSENSOR_CGI_INSTALL_DIR=$(call qstrip,$(BR2_PACKAGE_SENSOR_CGI_CGI_DIR)) \
	-DSENSOR_WEB_USER=sensorweb

# The user the web server becomes once it has read its key, and both programs run as.
define SENSOR_CGI_USERS
	sensorweb -1 sensorweb -1 * - - - camera settings web server
endef

ifeq ($(BR2_PACKAGE_SENSOR_CGI_PAGE),y)
# With the page, lighttpd started by busybox init's S50 script or by systemd's unit, after the
# boot steps (the first certificate, onvif.cgi's folder).
SENSOR_CGI_CONF_OPTS += \
	-DSENSOR_INSTALL_PAGE=ON \
	-DSENSOR_PAGE_INSTALL_DIR=$(call qstrip,$(BR2_PACKAGE_SENSOR_CGI_PAGE_DIR)) \
	-DSENSOR_WEB_SERVICES=sysv,systemd \
	-DSENSOR_WEB_SYSV_SCRIPT_NAME=S50sensor-web
else
SENSOR_CGI_CONF_OPTS += -DSENSOR_INSTALL_PAGE=OFF
endif

ifeq ($(BR2_PACKAGE_SENSOR_CGI_ONVIF),y)
# onvif-discovery with it, started by busybox init's S60 script or by systemd's unit.
SENSOR_CGI_CONF_OPTS += -DSENSOR_BUILD_ONVIF=ON \
	-DSENSOR_DISCOVERY_SERVICES=sysv,systemd \
	-DSENSOR_SYSV_SCRIPT_NAME=S60onvif-discovery
SENSOR_CGI_DEPENDENCIES += expat nettle
else
SENSOR_CGI_CONF_OPTS += -DSENSOR_BUILD_ONVIF=OFF
endif

$(eval $(cmake-package))
