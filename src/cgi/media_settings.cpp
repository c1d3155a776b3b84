#include "cgi/media_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char DEFAULT_LAN_ADDRESS[] = "192.168.1.25";
static const unsigned DEFAULT_PORT = 82;
static const size_t DEFAULT_BODY_LIMIT = 1024 * 1024;
// Bodies are read whole into memory; this keeps a mistyped setting from asking for gigabytes.
static const long long MAX_BODY_LIMIT = 64LL * 1024 * 1024;

bool media_host_ok(const char *text)
{
    size_t n = strlen(text);
    if (n < 1 || n > 48) return false;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

long long media_decimal(const char *text, long long max)
{
    if (!text[0]) return -1;
    long long value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > max) return -1;
    }
    return value;
}

// The value of the environment variable name, or nullptr (with a line on standard error when it is set but
// refused by ok).
static const char *setting(const char *name, bool (*ok)(const char *))
{
    const char *value = getenv(name);
    if (!value) return nullptr;
    if (ok(value)) return value;
    fprintf(stderr, "media.cgi: setting %s=\"%s\" refused, default used\n", name, value);
    return nullptr;
}

// "http://", the address, ":65535" and "/photo" must fit the 64-byte base URLs.
static bool lan_address_ok(const char *text)
{
    return media_host_ok(text) && strlen(text) <= 40;
}
static bool port_ok(const char *text)
{
    return media_decimal(text, 65535) > 0;
}
static bool body_limit_ok(const char *text)
{
    return media_decimal(text, MAX_BODY_LIMIT) >= 0;
}

static media_settings load(void)
{
    media_settings s;
    const char *lan = setting("MEDIA_LAN_ADDRESS", lan_address_ok);
    snprintf(s.lan_address, sizeof(s.lan_address), "%s", lan ? lan : DEFAULT_LAN_ADDRESS);
    const char *port = setting("MEDIA_HTTP_PORT", port_ok);
    s.port = port ? unsigned(media_decimal(port, 65535)) : DEFAULT_PORT;
    const char *limit = setting("MEDIA_BODY_LIMIT", body_limit_ok);
    s.body_limit = limit ? size_t(media_decimal(limit, MAX_BODY_LIMIT)) : DEFAULT_BODY_LIMIT;
    return s;
}

const media_settings *media_settings_get(void)
{
    static const media_settings settings = load();
    return &settings;
}
