#include "QVVLESSUDPAdapter.h"

#include "QVVLESSAdapterFactory.h"

std::shared_ptr<QVVLESSUDPAdapter> QVVLESSUDPAdapter::initWithFactory(
    std::weak_ptr<QVVLESSAdapterFactory> factory) {
    return make<QVVLESSUDPAdapter>(kLabel, std::move(factory));
}
