/*
 * Turns a JSON document into a SimConfig and refuses what it cannot use. SimConfigFromJson walks
 * the camera list, ReadCamera and ReadScene fill one struct each through a Reader, and Validate
 * then checks ranges. Reader notes the keys it is asked for, so Done, called after the last read,
 * can reject the rest as misspelt or unknown. Absent keys leave the defaults in place, and errors
 * are thrown with the path of the offending value.
 */
#include "sim_config.h"

#include "kz/error.h"

#include <fmt/format.h>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

namespace kz::camsim {
namespace {

using nlohmann::json;

// Throws through ThrowError. Wrong shapes and unknown keys use parse_error, while range failures
// found by Require use invalid_argument, so a caller can tell them apart.
[[noreturn]] void Bad(Errc code, std::string_view where, std::string_view what)
{
    ThrowError(make_error_code(code), fmt::format("SimConfig: {}: {}", where, what));
}

void Require(bool ok, std::string_view where, std::string_view what)
{
    if (!ok) {
        Bad(Errc::invalid_argument, where, what);
    }
}

// Reads the keys of one JSON object into fields; refuses keys it does not know.
class Reader {
public:
    // Keeps a reference to the object, not a copy, so the JSON must outlive the Reader.
    Reader(const json& object, std::string where) : object_(object), where_(std::move(where))
    {
        if (!object_.is_object()) {
            Bad(Errc::parse_error, where_, "must be an object");
        }
    }

    // Refuses the keys no Find asked for.
    void Done() const
    {
        for (const auto& [key, value] : object_.items()) {
            if (std::find(known_.begin(), known_.end(), key) == known_.end()) {
                Bad(Errc::parse_error, where_, fmt::format("unknown key \"{}\"", key));
            }
        }
    }

    // The value of key when present and not null.
    const json* Find(const char* key)
    {
        // Recorded before the lookup, so a key set to null counts as known although it yields
        // nullptr. Asking twice just records it twice.
        known_.emplace_back(key);
        const auto it = object_.find(key);
        return it == object_.end() || it->is_null() ? nullptr : &*it;
    }

    std::string Where(const char* key) const { return fmt::format("{}/{}", where_, key); }

    // Leaves out untouched when the key is absent or null, which is how defaults survive. The type
    // is checked before get, so a wrong type gives an error with its path instead of a silent
    // conversion, such as 2.7 cut to 2.
    template <class T>
    void Read(const char* key, T& out)
    {
        const json* v = Find(key);
        if (!v) {
            return;
        }
        // Tested before the integral branch because bool is an integral type too and would
        // otherwise accept numbers.
        if constexpr (std::is_same_v<T, bool>) {
            Check(v->is_boolean(), key, "must be true or false");
        } else if constexpr (std::is_integral_v<T>) {
            Check(v->is_number_integer(), key, "must be an integer");
            // The library keeps parsed non-negative integers as unsigned and negative ones as
            // signed, so each needs just one bound. For a 32-bit signed field 3000000000 exceeds
            // 2147483647 and is refused; for an unsigned field the minimum is 0, so -1 is refused.
            const bool fits = v->is_number_unsigned()
                ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                : v->get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
            Check(fits, key, "is out of range");
        } else if constexpr (std::is_floating_point_v<T>) {
            // Whole numbers are accepted as well, so 30 and 30.0 both suit a floating-point field.
            Check(v->is_number(), key, "must be a number");
        } else {
            Check(v->is_string(), key, "must be a text");
        }
        out = v->get<T>();
    }

    // The length must be exactly N; a shorter array is refused rather than padded with defaults.
    // Integer arrays take only unsigned values, so -1 or 1.5 is refused.
    template <class T, std::size_t N>
    void ReadArray(const char* key, std::array<T, N>& out)
    {
        const json* v = Find(key);
        if (!v) {
            return;
        }
        Check(v->is_array() && v->size() == N, key, fmt::format("must be an array of {} numbers", N));
        for (std::size_t i = 0; i < N; ++i) {
            Check((*v)[i].is_number() && (std::is_floating_point_v<T> || (*v)[i].is_number_unsigned()), key,
                  fmt::format("must be an array of {} numbers", N));
            out[i] = (*v)[i].get<T>();
        }
    }

    // Matches the text exactly, including case, and throws on a name outside the list, so a typing
    // error cannot fall back to the default.
    template <class E>
    void ReadEnum(const char* key, E& out, std::initializer_list<std::pair<std::string_view, E>> names)
    {
        const json* v = Find(key);
        if (!v) {
            return;
        }
        Check(v->is_string(), key, "must be a text");
        const std::string text = v->get<std::string>();
        for (const auto& [name, value] : names) {
            if (name == text) {
                out = value;
                return;
            }
        }
        Bad(Errc::parse_error, Where(key), fmt::format("unknown value \"{}\"", text));
    }

private:
    void Check(bool ok, const char* key, std::string_view what) const
    {
        if (!ok) {
            Bad(Errc::parse_error, Where(key), what);
        }
    }

    const json& object_;
    std::string where_;
    std::vector<std::string> known_;
};

// Only reads values; their ranges are checked later, when Validate reaches the scene. A new scene
// key needs a Read here, or Done refuses it.
void ReadScene(const json& object, const std::string& where, SceneConfig& s)
{
    Reader r(object, where);
    r.Read("seed", s.seed);
    r.Read("background", s.background);
    r.Read("edge_falloff", s.edge_falloff);
    r.Read("noise_sigma", s.noise_sigma);
    r.Read("air_ramp_depth", s.air_ramp_depth);
    r.Read("air_ramp_width", s.air_ramp_width);
    r.Read("meniscus_depth", s.meniscus_depth);
    r.Read("meniscus_width_px", s.meniscus_width_px);
    r.Read("meniscus_rise", s.meniscus_rise);
    r.ReadArray("tint", s.tint);
    r.ReadArray("phase_frames", s.phase_frames);
    r.Read("particles", s.particles);
    r.Read("diameter_median_px", s.diameter_median_px);
    r.Read("diameter_sigma", s.diameter_sigma);
    r.Read("diameter_min_px", s.diameter_min_px);
    r.Read("diameter_max_px", s.diameter_max_px);
    r.Read("speed_min_px", s.speed_min_px);
    r.Read("speed_max_px", s.speed_max_px);
    r.Read("stuck_fraction", s.stuck_fraction);
    r.Read("bright_fraction", s.bright_fraction);
    r.Read("blob_fraction", s.blob_fraction);
    r.Read("contrast_min", s.contrast_min);
    r.Read("contrast_max", s.contrast_max);
    r.Read("blur_sigma_px", s.blur_sigma_px);
    r.Read("wall_clearance", s.wall_clearance);
    r.Done();
}

void ReadCamera(const json& object, const std::string& where, CameraConfig& c)
{
    Reader r(object, where);
    r.Read("model", c.model);
    r.Read("serial", c.serial);
    r.Read("width", c.width);
    r.Read("height", c.height);
    r.ReadEnum("layout", c.layout,
               {{"mono", SensorLayout::mono},
                {"bayer_rg", SensorLayout::bayer_rg},
                {"bayer_gb", SensorLayout::bayer_gb},
                {"bayer_bg", SensorLayout::bayer_bg},
                {"bayer_gr", SensorLayout::bayer_gr}});
    // Goes through a plain integer because the field is optional: it stays empty when the key is
    // absent or null, and SimDevice then derives the format from the layout.
    if (r.Find("pixel_format")) {
        std::uint32_t format = 0;
        r.Read("pixel_format", format);
        c.pixel_format = format;
    }
    r.Read("offset_increment", c.offset_increment);
    r.Read("size_increment", c.size_increment);
    r.Read("min_size", c.min_size);
    r.ReadEnum("pacing", c.pacing, {{"realtime", Pacing::realtime}, {"free", Pacing::free}, {"step", Pacing::step}});
    r.Read("max_fps", c.max_fps);
    r.Read("buffer_count_min", c.buffer_count_min);
    r.Read("exposure_reference_us", c.exposure_reference_us);
    r.Read("temperature_start", c.temperature_start);
    r.Read("temperature_drift", c.temperature_drift);
    r.Read("temperature_step", c.temperature_step);
    r.Read("message_period_ms", c.message_period_ms);
    r.Read("heartbeat_every", c.heartbeat_every);
    r.Read("replay_folder", c.replay_folder);
    r.Read("rig_state", c.rig_state);
    if (const json* scene = r.Find("scene")) {
        ReadScene(*scene, r.Where("scene"), c.scene);
    }
    r.Done();
}

} // namespace

// Throws at the first failed check, so one call reports one problem. The comparisons are written
// as what must hold, which makes a NaN fail them too.
void Validate(const CameraConfig& c)
{
    const std::string where = fmt::format("camera \"{}\"", c.serial);
    // With a replay folder the configured size and the scene go unchecked, as SimDevice takes its
    // sensor size from the frame source.
    if (c.replay_folder.empty()) {
        Require(c.width >= 16 && c.height >= 16 && c.width <= 16384 && c.height <= 16384, where,
                "width and height must lie within 16..16384");
        Validate(c.scene);
    }
    Require(c.offset_increment >= 1 && c.size_increment >= 1 && c.min_size >= 1, where,
            "offset_increment, size_increment and min_size must be at least 1");
    Require(c.max_fps >= 1.0 && c.max_fps <= 1e5, where, "max_fps must lie within 1..100000");
    Require(c.buffer_count_min >= 1 && c.buffer_count_min <= 256, where, "buffer_count_min must lie within 1..256");
    Require(c.exposure_reference_us > 0, where, "exposure_reference_us must be positive");
    Require(c.temperature_step >= 0, where, "temperature_step must not be negative");
    Require(c.message_period_ms >= 0, where, "message_period_ms must not be negative");
    Require(c.heartbeat_every >= 0, where, "heartbeat_every must not be negative");
}

SimConfig SimConfigFromJson(const nlohmann::json& json)
{
    SimConfig config;
    Reader r(json, "");
    if (const auto* cameras = r.Find("cameras")) {
        if (!cameras->is_array()) {
            Bad(Errc::parse_error, "/cameras", "must be an array");
        }
        // Gives each entry a default configuration first, so cameras do not inherit settings from
        // one another. A missing list leaves the configuration without cameras.
        config.cameras.assign(cameras->size(), CameraConfig{});
        for (std::size_t i = 0; i < cameras->size(); ++i) {
            ReadCamera((*cameras)[i], fmt::format("/cameras/{}", i), config.cameras[i]);
        }
    }
    r.Done();
    // Runs after the whole document is read, so a misspelt key in the last camera is reported
    // before a bad range in the first.
    for (const CameraConfig& camera : config.cameras) {
        Validate(camera);
    }
    return config;
}

} // namespace kz::camsim
