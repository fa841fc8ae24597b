#include "QVAdapterFactory.h"

std::shared_ptr<QVAdapterFactory> QVAdapterFactory::applyFactory() {
    // A factory that is not owned by a shared pointer has no shared self to
    // hand out; it then answers nothing rather than failing.
    return weak_from_this().lock();
}
