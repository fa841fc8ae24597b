#pragma once
// Test-only: included by the test programs that run jq programs. A run
// starts a runner process, and under a sanitizer build on a loaded machine
// that start alone can pass the product's one-second deadline; tests of what
// a program gives wait well past it (the deadline has tests of its own, with
// their own limits).

#include "QVBodyRewrite.h"

inline const bool kQVPatientJQRuns =
    (QVJQFilter::setRunLimits(30, QVJQFilter::kDefaultOutputCap), true);

// Sets the run limits for a scope and puts the previous ones back.
struct QVJQRunLimits {
    QVJQRunLimits(double deadline, size_t cap)
        : deadline_(QVJQFilter::deadlineSeconds()), cap_(QVJQFilter::outputCap()) {
        QVJQFilter::setRunLimits(deadline, cap);
    }
    ~QVJQRunLimits() { QVJQFilter::setRunLimits(deadline_, cap_); }
    QVJQRunLimits(const QVJQRunLimits&) = delete;
    QVJQRunLimits& operator=(const QVJQRunLimits&) = delete;

private:
    double deadline_;
    size_t cap_;
};
