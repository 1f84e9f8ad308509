// Between the log writer and the lock: reports about Q_LOG itself are
// appended without taking Q_LOG, so that they cannot recurse.
#pragma once

namespace brellis {

class [[nodiscard]] UnlockedLogScope {
 public:
  [[nodiscard]] explicit UnlockedLogScope(bool active) noexcept;
  ~UnlockedLogScope();
  UnlockedLogScope(const UnlockedLogScope&) = delete;
  UnlockedLogScope& operator=(const UnlockedLogScope&) = delete;

 private:
  bool active_;
};

}  // namespace brellis
