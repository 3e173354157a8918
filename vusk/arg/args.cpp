/*
 * Implements the argument record: value lists and context stored under names normalised by Key,
 * raw extras under exact names, and a shared printer. Acquire and Release move records between
 * callers and a process-wide pool. Release clears a record before pooling it, so Acquire always
 * hands out an empty one.
 */
#include "vusk/arg/args.h"

#include "ozk/assert.h"
#include "vusk/internal/json.h"
#include "vusk/internal/pool.h"
#include "vusk/internal/text.h"

namespace vusk::arg {
namespace {

using internal::Key;

internal::Pool<Args>& ThePool() {
  static internal::Pool<Args> pool;
  return pool;
}

// Values returns a reference, so an absent name needs a lasting empty list to point at.
const std::vector<Value> kNoValues;

}  // namespace

Args& Args::WithContext(std::string_view name, std::any value) {
  ctxt_.insert_or_assign(Key(name), std::move(value));
  return *this;
}

const std::any* Args::Context(std::string_view name) const {
  const auto it = ctxt_.find(Key(name));
  return it == ctxt_.end() ? nullptr : &it->second;
}

bool Args::HasContext(std::string_view name) const { return ctxt_.contains(Key(name)); }

Args& Args::WithLocalizer(std::shared_ptr<const internal::Printer> printer) {
  i18n_ = std::move(printer);
  return *this;
}

Args& Args::Add(std::string_view name, arg::Value value) {
  args_[Key(name)].push_back(std::move(value));
  return *this;
}

Args& Args::Set(std::string_view name, std::vector<arg::Value> values) {
  args_.insert_or_assign(Key(name), std::move(values));
  return *this;
}

Args& Args::Del(std::string_view name) {
  args_.erase(Key(name));
  return *this;
}

bool Args::Has(std::string_view name) const { return args_.contains(Key(name)); }

std::vector<std::string> Args::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(args_.size());
  for (const auto& [k, v] : args_) keys.push_back(k);
  return keys;
}

const std::vector<Value>& Args::Values(std::string_view name) const {
  const auto it = args_.find(Key(name));
  return it == args_.end() ? kNoValues : it->second;
}

const Value* Args::Value(std::string_view name) const {
  const auto& values = Values(name);
  return values.empty() ? nullptr : &values.front();
}

Args& Args::SetExtras(RawValues extras) {
  xtra_ = std::move(extras);
  return *this;
}

RawValues Args::Extras() const { return xtra_ ? *xtra_ : RawValues{}; }

std::string Args::Extra(std::string_view name) const {
  if (!xtra_) return {};
  const auto it = xtra_->find(name);
  if (it == xtra_->end() || it->second.empty()) return {};
  return it->second.front();
}

// The std::map sorts names lexically, and ordered_json keeps insertion order, so copying the map
// in turn yields lexically ordered members. Extras go in first and value lists overwrite them; for
// example an extra "pid":["raw"] and a value 7 give "pid":[7].
std::string Args::String() const {
  try {
    std::map<std::string, nlohmann::ordered_json, std::less<>> members;
    if (xtra_)
      for (const auto& [name, texts] : *xtra_) members.insert_or_assign(name, nlohmann::ordered_json(texts));
    for (const auto& [name, values] : args_) {
      auto list = nlohmann::ordered_json::array();
      for (const auto& v : values) list.push_back(v.JSON());
      members.insert_or_assign(name, std::move(list));
    }
    auto obj = nlohmann::ordered_json::object();
    for (auto& [name, value] : members) obj[name] = std::move(value);
    return internal::EncodeJSON(obj);
  } catch (const std::exception& e) {
    return e.what();
  }
}

void Args::Clear() {
  args_.clear();
  ctxt_.clear();
  xtra_.reset();
  i18n_.reset();
}

// Takes ownership of the raw pointer from the Handle's deleter, so a record that is not pooled is
// deleted here.
void Release(Args* a) {
  if (!a) return;
  std::unique_ptr<Args> owned(a);
  owned->Clear();
  ThePool().Put(std::move(owned));
}

Handle Acquire() {
  std::unique_ptr<Args> a = ThePool().Take();
  if (!a) a = std::make_unique<Args>();
  // The Handle's deleter is Releaser, which sends the record back to the pool when the handle is
  // dropped.
  return Handle(a.release());
}

namespace detail {
void TypeMismatch(std::string_view name, std::string_view have, std::string_view want) {
  // Reports the name after Key, so " PID" appears as 'pid'.
  ozk::Raise(ozk::Sprintf("arg.gets: type of '%s' is '%s', not '%s'", Key(name), have, want));
}
}  // namespace detail

}  // namespace vusk::arg
