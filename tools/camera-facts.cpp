// Prints camera.json, the facts of this one camera that the settings page shows beside the
// settings and that settings.json (the same on every camera) cannot hold: the device file's
// description (/defconf/onvif.conf, read by onvif.cgi's own reader, with its defaults and limits)
// its snapshot address, what each step of the stepped settings means on this sensor and whether
// its image daemon is slow to apply a setting, and what the install knows of the way in: the ONVIF
// Device service paths, the plain-HTTP port ONVIF clients use, the ONVIF user names and the file
// that holds their passwords, and the certificate's SHA-256 fingerprint. Run at each boot (or by
// the demo) after the certificate is made, into the document root beside settings.json:
//   camera-facts [--onvif-path PATH]... [--http-port N] [--user NAME]... [--fingerprint F]
// A fact not given is left out, and the page then says nothing of it. A step list is printed as
//   "steps":{"exposure":{"unit":"second","values":["1/30","1/60",...]},...}
// (names and units of kStepLists), and left out, with a line on standard error, when an item of
// it is empty or it holds more than kMaxSteps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json_print.h"
#include "login_store.h"
#include "onvif_site.h"
#include "text.h"

namespace {

// Bounds of what the command line may give; more is refused, never cut.
constexpr int kMaxListed = 8;
constexpr long kMaxPort = 65535;
// More steps than any stepped setting of the settings table has, with room to spare.
constexpr int kMaxSteps = 32;

struct given_list {
    const char *items[kMaxListed];
    int count = 0;
    bool add(const char *item) {
        if (count == kMaxListed)
            return false;
        items[count++] = item;
        return true;
    }
};

void print_list(const char *name, const given_list &list) {
    std::printf(",\"%s\":[", name);
    for (int i = 0; i < list.count; ++i) {
        if (i > 0)
            std::putchar(',');
        print_json_text(list.items[i]);
    }
    std::putchar(']');
}

// The items of a comma-separated list, or false when one is empty or there are more than
// kMaxSteps.
bool split_steps(std::string_view list, std::string_view (&items)[kMaxSteps], int *count) {
    *count = 0;
    while (true) {
        std::size_t comma = list.find(',');
        std::string_view item = slice(list, 0, comma);
        if (item.empty() || *count == kMaxSteps)
            return false;
        items[(*count)++] = item;
        if (comma == std::string_view::npos)
            return true;
        list = slice(list, comma + 1);
    }
}

void print_steps(const device_facts &device) {
    bool first = true;
    for (std::size_t i = 0; i < kStepListCount; ++i) {
        std::string_view list = device.steps[i].view();
        if (list.empty())
            continue;
        std::string_view items[kMaxSteps];
        int count = 0;
        if (!split_steps(list, items, &count)) {
            std::fprintf(stderr, "camera-facts: %.*s left out: an empty step or more than %d\n",
                         static_cast<int>(kStepLists[i].key.size()), kStepLists[i].key.data(),
                         kMaxSteps);
            continue;
        }
        std::fputs(first ? ",\n\"steps\":{" : ",", stdout);
        first = false;
        print_json_text(kStepLists[i].name);
        std::fputs(":{\"unit\":", stdout);
        print_json_text(kStepLists[i].unit);
        std::fputs(",\"values\":[", stdout);
        for (int item = 0; item < count; ++item) {
            if (item > 0)
                std::putchar(',');
            print_json_text(items[item]);
        }
        std::fputs("]}", stdout);
    }
    if (!first)
        std::putchar('}');
}

int usage() {
    std::fputs("usage: camera-facts [--onvif-path PATH]... [--http-port N] [--user NAME]..."
               " [--fingerprint SHA256]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    given_list paths;
    given_list users;
    long http_port = 0;
    const char *fingerprint = nullptr;
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--onvif-path") == 0 && has_value && argv[i + 1][0] == '/') {
            if (!paths.add(argv[++i]))
                return usage();
        } else if (std::strcmp(argv[i], "--user") == 0 && has_value) {
            if (!users.add(argv[++i]))
                return usage();
        } else if (std::strcmp(argv[i], "--http-port") == 0 && has_value) {
            char *end = nullptr;
            http_port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || http_port <= 0 || http_port > kMaxPort)
                return usage();
        } else if (std::strcmp(argv[i], "--fingerprint") == 0 && has_value) {
            fingerprint = argv[++i];
        } else {
            return usage();
        }
    }
    const device_facts &device = the_device();
    std::fputs("{\"device\":{\"manufacturer\":", stdout);
    print_json_text(device.manufacturer.view());
    std::fputs(",\"model\":", stdout);
    print_json_text(device.model.view());
    std::fputs(",\"firmware\":", stdout);
    print_json_text(device.firmware_version.view());
    // Without SERIAL_NUMBER onvif.cgi answers with the first hardware address, which is the
    // network's to say at the time of a request, not this file's at boot: the fact is left out.
    if (!device.serial_number.view().empty()) {
        std::fputs(",\"serial\":", stdout);
        print_json_text(device.serial_number.view());
    }
    std::putchar('}');
    if (!device.snapshot_uri.view().empty()) {
        std::fputs(",\n\"snapshot\":", stdout);
        print_json_text(device.snapshot_uri.view());
    }
    std::fputs(",\n\"onvif\":{\"imaging_only\":", stdout);
    std::fputs(device.imaging_only ? "true" : "false", stdout);
    print_list("paths", paths);
    print_list("users", users);
    std::fputs(",\"users_file\":", stdout);
    print_json_text(kOnvifUsersFile);
    if (http_port > 0)
        std::printf(",\"http_port\":%ld", http_port);
    std::putchar('}');
    std::fputs(",\n\"daemon\":{\"slow\":", stdout);
    std::fputs(device.slow_daemon ? "true" : "false", stdout);
    std::putchar('}');
    print_steps(device);
    if (fingerprint != nullptr) {
        std::fputs(",\n\"certificate\":{\"sha256\":", stdout);
        print_json_text(fingerprint);
        std::putchar('}');
    }
    std::fputs("}\n", stdout);
    return std::ferror(stdout) ? 1 : 0;
}
