#pragma once
// A small JSON value for the audio system's own files (device state, scenes).
// Numbers are written and read with to_chars/from_chars, never under a locale.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv::audio::json {

class Value {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Value() = default;
    Value(bool b) : type_(Type::Bool), bool_(b) {}
    Value(double d) : type_(Type::Number), num_(d) {}
    Value(int i) : type_(Type::Number), num_(i) {}
    Value(std::int64_t i) : type_(Type::Number), num_(static_cast<double>(i)) {}
    Value(std::uint32_t i) : type_(Type::Number), num_(i) {}
    Value(std::uint64_t i) : type_(Type::Number), num_(static_cast<double>(i)) {}
    Value(const char* s) : type_(Type::String), str_(s) {}
    Value(std::string s) : type_(Type::String), str_(std::move(s)) {}
    static Value array() { Value v; v.type_ = Type::Array; return v; }
    static Value object() { Value v; v.type_ = Type::Object; return v; }

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isBool() const { return type_ == Type::Bool; }
    bool isNumber() const { return type_ == Type::Number; }
    bool isString() const { return type_ == Type::String; }
    bool isArray() const { return type_ == Type::Array; }
    bool isObject() const { return type_ == Type::Object; }

    bool asBool(bool def = false) const { return type_ == Type::Bool ? bool_ : def; }
    double asNumber(double def = 0) const { return type_ == Type::Number ? num_ : def; }
    const std::string& asString() const { return str_; }
    std::string stringOr(std::string def) const { return type_ == Type::String ? str_ : def; }

    // Arrays.
    std::vector<Value>& items() { return arr_; }
    const std::vector<Value>& items() const { return arr_; }
    void push(Value v) { arr_.push_back(std::move(v)); }

    // Objects keep their member order.
    const std::vector<std::pair<std::string, Value>>& members() const { return obj_; }
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Value& operator[](std::string_view key) const;  // null value when missing
    void set(std::string key, Value v);

private:
    Type type_ = Type::Null;
    bool bool_ = false;
    double num_ = 0;
    std::string str_;
    std::vector<Value> arr_;
    std::vector<std::pair<std::string, Value>> obj_;
};

struct ParseResult {
    std::optional<Value> value;
    std::string error;  // "line L column C: what", empty on success
};
ParseResult parse(std::string_view text);
// Appends s as a JSON string literal (quoted and escaped).
void writeString(std::string& out, std::string_view s);
// Two-space indentation, one member per line.
std::string write(const Value& v);

// Number text without locale ("0.25", "-3", "1e-07").
std::string numberText(double d);

}  // namespace sv::audio::json
