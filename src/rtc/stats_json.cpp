#include "rtc/stats_json.h"

namespace lumen::rtc::detail {

QString camelName(const char* kebab)
{
    QString out;
    bool upper = false;
    for (const char* p = kebab; *p; ++p) {
        if (*p == '-') {
            upper = true;
            continue;
        }
        out += upper ? QChar(*p).toUpper() : QChar(*p);
        upper = false;
    }
    return out;
}

Json toJson(const GValue* v)
{
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_STRING) {
        const char* s = g_value_get_string(v);
        return s ? Json(s) : Json();
    }
    if (t == G_TYPE_BOOLEAN)
        return bool(g_value_get_boolean(v));
    if (t == G_TYPE_INT)
        return g_value_get_int(v);
    if (t == G_TYPE_UINT)
        return g_value_get_uint(v);
    if (t == G_TYPE_INT64)
        return std::int64_t(g_value_get_int64(v));
    if (t == G_TYPE_UINT64)
        return std::int64_t(g_value_get_uint64(v));
    if (t == G_TYPE_DOUBLE)
        return g_value_get_double(v);
    if (t == G_TYPE_FLOAT)
        return double(g_value_get_float(v));
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        Json out = ev ? Json(ev->value_nick) : Json(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return Json();
}

} // namespace lumen::rtc::detail
