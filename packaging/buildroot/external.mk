include $(sort $(wildcard $(BR2_EXTERNAL_SENSOR_CGI_PATH)/package/*/*.mk))
