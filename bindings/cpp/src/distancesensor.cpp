// DistanceSensor's hand-written method: the sonar reflections, two C
// arrays and a count in one call.
#include "korvane22/distancesensor.gen.hpp"

namespace korvane22 {

DistanceSensorBase::SonarReflectionsUpdateData DistanceSensorBase::getSonarReflections() const {
	SonarReflectionsUpdateData out{};
	uint32_t count = 0;
	detail::check(KorvaneDistanceSensor_getSonarReflections(ch(), out.distances.data(), out.amplitudes.data(), &count));
	// Both lists keep all eight entries, whatever the count: the C library
	// marks the entries from the count on itself.
	out.count = count;
	return out;
}

} // namespace korvane22
