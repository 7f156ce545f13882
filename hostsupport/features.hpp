// Pieces both hosts of this project share: the registry of host features
// behind svRegisterFeature (svIsFeatureRegistered itself is defined with it).
// Each host checks the arguments of its host functions and raises its own
// errors.
#ifndef QVMPI_HOSTSUPPORT_FEATURES_HPP
#define QVMPI_HOSTSUPPORT_FEATURES_HPP

#include <optional>
#include <string>
#include <vector>

#include "host/sv.hpp"

namespace qvhostsupport {

// Adds a feature with its default; a second registration keeps the current
// value and takes the new setter.
void registerFeature(const std::string& name, int defaultValue, svFeatureSetter setter);

// Stores the value and calls the feature's setter; false, with nothing
// stored, for a feature never registered.
bool setFeature(const std::string& name, int value);

std::optional<int> featureValue(const std::string& name);
std::vector<std::string> featureNames();  // in name order
void clearFeatures();

}  // namespace qvhostsupport

#endif
