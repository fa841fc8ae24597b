#pragma once
// The built-in DIRECT policy: connections leave straight for their
// destination. One instance per process; whether a policy goes direct is a
// kind-of test against this class (groups resolve to it through
// `applyFactory`).

#include <memory>

#include "QVAdapterFactory.h"

class QVDirectAdapterFactory : public QVAdapterFactory {
public:
    // The one DIRECT factory, named "DIRECT", made on first use.
    static const std::shared_ptr<QVDirectAdapterFactory>& sharedInstance();

    // Whether `factory` is a DIRECT factory (or of a class derived from it).
    static bool isDirectFactory(const QVAdapterFactory* factory);

    bool isDirectPolicy() const override { return true; }
};
