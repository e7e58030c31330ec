/* The benchmark's yardstick: a report request answered as lean as a C programmer would write it,
 * byte for byte what sensor.cgi prints, so that what sensor.cgi costs beyond it is the price of
 * its own structure. One read of /sysconf/conf.img, the 25 lookups and translations, the two line
 * reads of the settle wait (SNR_TYPE, and EXT_WDR of /tmp/imgset), and one write of the whole
 * answer; the C library linked dynamically, as sensor.cgi links it. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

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

enum {
    value_room = 19,    /* values longer than this are cut, as sensor.cgi's value strings are */
    text_room = 65536,  /* the settings file: a few hundred bytes */
    line_room = 4096,   /* a file read line by line */
    answer_room = 8192, /* header, 25 names and 25 values of up to 19 bytes escaped 6-fold */
};

static char answer[answer_room];
static size_t answer_length;

static void put(const char *text, size_t length) {
    if (length > sizeof answer - answer_length)
        length = sizeof answer - answer_length;
    memcpy(answer + answer_length, text, length);
    answer_length += length;
}

static void put_text(const char *text) {
    put(text, strlen(text));
}

static void put_json_text(const char *text) {
    static const char hex[] = "0123456789abcdef";
    for (; *text != '\0'; ++text) {
        unsigned char c = (unsigned char)*text;
        char escaped[6] = {'\\', (char)c};
        size_t length = 2;
        if (c == '\r')
            escaped[1] = 'r';
        else if (c == '\n')
            escaped[1] = 'n';
        else if (c == '\t')
            escaped[1] = 't';
        else if (c < 0x20) {
            memcpy(escaped + 1, "u00", 3);
            escaped[4] = hex[c >> 4];
            escaped[5] = hex[c & 15];
            length = 6;
        } else if (c != '"' && c != '\\') {
            escaped[0] = (char)c;
            length = 1;
        }
        put(escaped, length);
    }
}

/* The whole file into buffer, terminated; its length, or -1 when it cannot be read. */
static long read_file(const char *path, char *buffer, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, buffer, size - 1);
    close(fd);
    if (got < 0)
        return -1;
    buffer[got] = '\0';
    return got;
}

/* The number on the first line that begins with key, as the settle wait reads it; -1 without. */
static int line_number(const char *path, const char *key) {
    char text[line_room];
    if (read_file(path, text, sizeof text) < 0)
        return -1;
    size_t key_length = strlen(key);
    for (const char *line = text; *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (*line != '#' && strncmp(line, key, key_length) == 0) {
            const char *equals =
                memchr(line, '=', end != NULL ? (size_t)(end - line) : strlen(line));
            if (equals != NULL) {
                int number = 0;
                for (const char *c = equals + 1; *c >= '0' && *c <= '9'; ++c)
                    number = number * 10 + (*c - '0');
                return number;
            }
        }
        if (end == NULL)
            break;
        line = end + 1;
    }
    return -1;
}

int main(void) {
    static char text[text_room];
    put_text("Content-type: text/plain\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\n\r\n");
    if (read_file("/sysconf/conf.img", text, sizeof text) < 0) {
        put_text("read conf error\r\n");
        write(1, answer, answer_length);
        return 255;
    }
    put_text("{");
    size_t count = sizeof settings / sizeof settings[0];
    for (size_t i = 0; i < count; ++i) {
        const struct setting *s = &settings[i];
        /* The first occurrence of the key counts, wherever it stands. */
        char value[value_room + 1];
        const char *shown = "(null)";
        size_t key_length = strlen(s->key);
        const char *at = strstr(text, s->key);
        if (at != NULL && at[key_length] == '=') {
            const char *start = at + key_length + 1;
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
        put_text("\"");
        put_text(s->name);
        put_text("\":\"");
        put_json_text(shown);
        put_text(i + 1 < count ? "\", " : "\"");
    }
    put_text("}");
    /* The settle wait's reads: a report requests no WDR level, so they decide nothing here. */
    int sensor_type = line_number("/sysconf/conf.img", "SNR_TYPE");
    int live_wdr = line_number("/tmp/imgset", "EXT_WDR");
    (void)sensor_type;
    (void)live_wdr;
    return write(1, answer, answer_length) == (ssize_t)answer_length ? 0 : 1;
}
