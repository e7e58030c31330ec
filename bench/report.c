/* The benchmark's yardstick: the smallest C program that answers a report request as sensor.cgi
 * does. It reads /sysconf/conf.img and prints the same header block and JSON object, byte for
 * byte, so that what sensor.cgi costs beyond it is the price of its own structure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The settings in report order: web name, file key, and for enumerated ones the web word of each
 * file value 0, 1, ... */
struct setting {
    const char *name;
    const char *key;
    const char *words[4];
};

static const struct setting settings[] = {
    {"brightness", "IMG_BRIGHTNESS", {0}},
    {"contrast", "IMG_CONTRAST", {0}},
    {"saturation", "IMG_SATURATION", {0}},
    {"sharpness", "IMG_SHARPNESS", {0}},
    {"nf_level", "IMG_NF_LEVEL", {0}},
    {"max_exposure", "2A_MAX_EXPOSURE", {0}},
    {"man_exposure", "2A_MAN_EXPOSURE", {0}},
    {"max_gain", "2A_MAX_GAIN", {0}},
    {"man_gain", "2A_MAN_GAIN", {0}},
    {"limit_upper", "2A_LIMIT_UPPER", {0}},
    {"limit_lower", "2A_LIMIT_LOWER", {0}},
    {"blc", "EXT_BLC", {0}},
    {"whitebalance", "2A_AWB_EN", {"disabled", "auto"}},
    {"autoexposure", "2A_AEC_EN", {"no", "yes"}},
    {"autogaincontrol", "2A_AGC_EN", {"no", "yes"}},
    {"autoexposurelimit", "2A_AEL_EN", {"no", "yes"}},
    {"deflicker", "2A_DEFLICKER", {0}},
    {"nf_mode", "IMG_NF_MODE", {"manual", "auto"}},
    {"mirror", "IMG_MIRROR", {"off", "on"}},
    {"flip", "IMG_FLIP", {"off", "on"}},
    {"dn_fps", "DN_FPS", {0}},
    {"ext_wdr", "EXT_WDR", {"disable", "low", "medium", "high"}},
    {"env_pos", "ENV_POS", {"indoor", "outdoor"}},
    {"autoiris", "2A_AIC_EN", {"no", "yes"}},
    {"man_iris", "2A_MAN_IRIS", {0}},
};

/* Values longer than this are cut, as sensor.cgi's value strings are. */
enum { value_room = 19 };

static void print_text(const char *text) {
    for (; *text != '\0'; ++text) {
        unsigned char c = (unsigned char)*text;
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c == '\r')
            fputs("\\r", stdout);
        else if (c == '\n')
            fputs("\\n", stdout);
        else if (c == '\t')
            fputs("\\t", stdout);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
}

int main(void) {
    fputs("Content-type: text/plain\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\n\r\n", stdout);
    FILE *file = fopen("/sysconf/conf.img", "rb");
    long length = -1;
    if (file != NULL && fseek(file, 0, SEEK_END) == 0)
        length = ftell(file);
    char *text = length >= 0 ? calloc((size_t)length + 1, 1) : NULL;
    if (text == NULL) {
        fputs("read conf error\r\n", stdout);
        return 255;
    }
    rewind(file);
    text[fread(text, 1, (size_t)length, file)] = '\0';
    fclose(file);

    putchar('{');
    size_t count = sizeof settings / sizeof settings[0];
    for (size_t i = 0; i < count; ++i) {
        const struct setting *s = &settings[i];
        /* The first occurrence of the key counts, wherever it stands. */
        char value[value_room + 1] = "";
        const char *shown = "(null)";
        const char *at = strstr(text, s->key);
        if (at != NULL && at[strlen(s->key)] == '=') {
            const char *start = at + strlen(s->key) + 1;
            char end = '\n';
            if (*start == '"') {
                ++start;
                end = '"';
            }
            size_t n = 0;
            while (start[n] != '\0' && start[n] != end && n < value_room)
                ++n;
            memcpy(value, start, n);
            value[n] = '\0';
            shown = value;
            if (value[0] >= '0' && value[0] <= '3' && value[1] == '\0' &&
                s->words[value[0] - '0'] != NULL)
                shown = s->words[value[0] - '0'];
        }
        printf("\"%s\":\"", s->name);
        print_text(shown);
        fputs(i + 1 < count ? "\", " : "\"", stdout);
    }
    putchar('}');
    free(text);
    return 0;
}
