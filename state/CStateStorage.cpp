/*
 * Stores the storage name that derived back ends use; nothing else to release.
 */
#include "state/CStateStorage.h"

CStateStorage::CStateStorage(const std::string& name) : mName(name) {}

CStateStorage::~CStateStorage() = default;
