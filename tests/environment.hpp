// Setting and clearing environment variables in tests, on POSIX systems
// (setenv, unsetenv) and on Windows (_putenv_s), with the previous value put
// back when the guard goes.
#pragma once

#include <cstdlib>
#include <string>

namespace drovak::test {

// set_environment -- gives the variable `name` the value `value`, or removes
// it when value is null. On Windows an empty value removes the variable too
// (the C runtime keeps no empty variables); getenv then returns null.
inline void set_environment(const char *name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// EnvGuard -- sets `name` to `value` (null: removes it) for the guard's
// lifetime, then restores what was there before.
class EnvGuard {
public:
  EnvGuard(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name))
      saved_ = old, had_ = true;
    set_environment(name, value);
  }
  ~EnvGuard() {
    set_environment(name_.c_str(), had_ ? saved_.c_str() : nullptr);
  }
  EnvGuard(const EnvGuard &) = delete;
  EnvGuard &operator=(const EnvGuard &) = delete;

private:
  std::string name_, saved_;
  bool had_ = false;
};

} // namespace drovak::test
