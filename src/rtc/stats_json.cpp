/*
 * Turns webrtcbin's nested statistics structure into a flat list of JSON reports, then corrects
 * the reports of RTP streams with figures from the senders and the receiving side. The conversion
 * must come first: the second step finds its reports by the type and the camelCase keys that the
 * first one wrote.
 */
#include "rtc/stats_json.h"

namespace lumen::rtc::detail {

// A dash is dropped and only raises a flag for the next character, so a run of dashes counts as
// one, a trailing dash vanishes and a leading one gives a capital.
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
    // Stays an unsigned number in the JSON, which addFrameStats demands of an SSRC; the 64-bit
    // cases below become signed.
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
    // Each enum is a registered type of its own, so it cannot be matched by equality like the
    // basic types above. A value without a nick goes out as its number.
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        Json out = ev ? Json(ev->value_nick) : Json(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return Json();
}

std::vector<StatsReport> statsReports(const GstStructure* reply)
{
    std::vector<StatsReport> out;
    if (!reply)
        return out;
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(reply, i);
        const GValue* v = gst_structure_get_value(reply, name);
        if (!GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure* s = gst_value_get_structure(v);
        StatsReport r;
        r.id = QString::fromUtf8(name);
        r.values = Json::object();
        const int m = gst_structure_n_fields(s);
        for (int j = 0; j < m; ++j) {
            const char* field = gst_structure_nth_field_name(s, j);
            Json value = toJson(gst_structure_get_value(s, field));
            // Values with no JSON form leave no key at all, rather than a null one.
            if (!value.is_null())
                r.values[camelName(field).toStdString()] = std::move(value);
        }
        r.type = r.values.contains("type") && r.values["type"].is_string()
            ? QString::fromStdString(r.values["type"].get<std::string>())
            : QString();
        // The structure's field name stands in when the report carries no id of its own.
        if (!r.values.contains("id"))
            r.values["id"] = r.id.toStdString();
        out.push_back(std::move(r));
    }
    return out;
}

void addFrameStats(std::vector<StatsReport>& reports, const std::vector<std::shared_ptr<SenderImpl>>& senders,
                   const ReceiveSide* receiving)
{
    bool inbound = false;
    for (auto& r : reports) {
        const auto ssrc = r.values.find("ssrc");
        if (ssrc == r.values.end() || !ssrc->is_number_unsigned())
            continue;
        const auto id = ssrc->get<std::uint32_t>();
        if (r.type == QLatin1String("outbound-rtp")) {
            // A sender without a branch has no SSRC and so matches no report; the search ends at
            // the first sender that filled this one.
            for (const auto& s : senders)
                if (s->ssrc() == id && s->fillStats(r.values))
                    break;
        } else if (r.type == QLatin1String("inbound-rtp") && receiving) {
            // Two questions in one: empty if the receiving side does not know the SSRC, otherwise
            // whether it is video. Once one video report has been filled, further ones get only
            // their kind.
            const auto video = receiving->isVideo(id);
            if (video && *video && !inbound)
                inbound = receiving->fillStats(r.values);
            else if (video)
                r.values["kind"] = *video ? "video" : "audio";
        }
    }
}

} // namespace lumen::rtc::detail
