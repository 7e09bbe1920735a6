// The temperature boards attached over USB: an infrared thermometer and the
// thermocouple boards, each with an on-board (ambient) sensor. A
// thermocouple input's temperature comes from its measured potential by
// cold-junction compensation: the potential the input's type gives at the
// ambient temperature is added and the sum looked up in the type's
// reference table. Temperatures and potentials go to their channels when
// due and moved by the change trigger; values beyond the limits become
// unknown and raise out-of-range errors.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/thermocouple.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"

// How a model's report reads.
enum ThermocoupleBoardLayout {
	TC_LAYOUT_INFRARED,    // two u16 LE in 0.02 K: the infrared input, then the ambient
	TC_LAYOUT_COMPENSATED, // the board's own compensated temperature, whole degrees
	TC_LAYOUT_GEN2,        // a u16 LE potential, the ambient in 1/64 degree after a sign repair
	TC_LAYOUT_GEN3,        // u16 LE potential and ambient words
	TC_LAYOUT_GEN4,        // u16 BE potentials, the ambient in 1/128 degree BE
};

struct ThermocoupleBoardModel {
	ThermocoupleBoardLayout layout;
	int inputs;           // thermocouple or infrared inputs
	size_t reportLength;  // bytes the layout reads
	size_t ambientOffset; // the ambient word (GEN4 layouts)
	double inputMax;      // the infrared input's limits; 1e300 for a thermocouple
	double inputMin;
	double ambientMax;
	double ambientMin;
	double maxVoltage; // the potential the board measures, V; 1e300 where none
	double minVoltage;
	int places; // decimals of a compensated temperature
};

#define TC_NONE 1e300
extern const struct ThermocoupleBoardModel thermocoupleQZ525 = {
    TC_LAYOUT_INFRARED, 1, 4, 2, 380, -70, 125, -40, TC_NONE, TC_NONE, 2};
extern const struct ThermocoupleBoardModel thermocoupleQZ528 = {
    TC_LAYOUT_GEN4, 4, 10, 8, TC_NONE, TC_NONE, 150, -55, 0.07741038081415441, -0.010009399405625822, 4};
extern const struct ThermocoupleBoardModel thermocoupleQZ531v1 = {
    TC_LAYOUT_COMPENSATED, 1, 3, 2, TC_NONE, TC_NONE, 125, -40, TC_NONE, TC_NONE, 0};
extern const struct ThermocoupleBoardModel thermocoupleQZ531v2 = {
    TC_LAYOUT_GEN2, 1, 4, 2, TC_NONE, TC_NONE, 125, -40, 0.052323529411764706, -0.006513466925231633, 3};
extern const struct ThermocoupleBoardModel thermocoupleQZ531v3 = {
    TC_LAYOUT_GEN3, 1, 4, 2, TC_NONE, TC_NONE, 150, -50, 0.04964010920824026, -0.009196887128756081, 4};
extern const struct ThermocoupleBoardModel thermocoupleQZ531v4 = {
    TC_LAYOUT_GEN4, 1, 4, 2, TC_NONE, TC_NONE, 150, -55, 0.07741038081415441, -0.010009399405625822, 4};

namespace {

constexpr int kSlots = 5;
constexpr uint32_t kReportPeriod = 32;

struct KorvaneTemperatureSensorDevice {
	KorvaneDevice korv;
	double temperature[kSlots];
	int32_t thermocoupleType[kSlots];
	double maxTemperature[kSlots];
	double minTemperature[kSlots];
	double voltage[kSlots];
	UsbReportedValue temperatureValue[kSlots]; // last sent, trigger, interval, due
	UsbReportedValue voltageValue[kSlots];
	double maxVoltage;
	double minVoltage;
	uint64_t reportCount;
	uint32_t reportPeriod;
	int32_t ambientIndex;
	UsbDriverLock lock; // guards every field above (see device/usbdriver.h)
};

KorvaneTemperatureSensorDevice *tcOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneTemperatureSensorDevice *>(device);
}

const ThermocoupleBoardModel *modelOf(KorvaneDevice *device) {
	return static_cast<const ThermocoupleBoardModel *>(usbModelConstants(device));
}

bool known(double v) { return v != USB_UNKNOWN_DOUBLE; }

// Whether the model's thermocouple temperatures come from their potentials.
bool compensates(const ThermocoupleBoardModel *m) {
	return m->layout == TC_LAYOUT_GEN2 || m->layout == TC_LAYOUT_GEN3 || m->layout == TC_LAYOUT_GEN4;
}

// Temperature channels: the inputs, then the ambient one.
int tempCount(const ThermocoupleBoardModel *m) { return m->inputs + 1; }

int voltageCount(const ThermocoupleBoardModel *m) { return compensates(m) ? m->inputs : 0; }

// Steps 2 and 3 of an input's limits at the ambient temperature: where the
// board cannot measure the potential of a usable temperature the limit
// becomes the temperature it can measure, in tens toward zero. A potential
// limit beyond the type's table gives no temperature; the limit is kept.
void cutLimits(KorvaneTemperatureSensorDevice *dev, int k, double ambient) {
	const int32_t type = dev->thermocoupleType[k];
	if (type < 1 || type > 4 || !known(dev->maxVoltage) || !known(dev->minVoltage))
		return;
	const double hi = thermocouple_useful_range[type][1];
	const double lo = thermocouple_useful_range[type][0];
	if (lookup_voltage(type, hi - ambient) > dev->maxVoltage) {
		const double t = lookup_temperature(type, dev->maxVoltage);
		if (known(t))
			dev->maxTemperature[k] = trunc((t + ambient) / 10) * 10;
	}
	const double vlo = lookup_voltage(type, lo - ambient);
	if (known(vlo) && vlo < dev->minVoltage) {
		const double t = lookup_temperature(type, dev->minVoltage);
		if (known(t))
			dev->minTemperature[k] = trunc((t + ambient) / 10) * 10;
	}
}

// Step 1, then the cut at the ambient temperature when it is known.
void setLimits(KorvaneTemperatureSensorDevice *dev, int k) {
	const int32_t type = dev->thermocoupleType[k];
	if (type < 1 || type > 4) {
		dev->maxTemperature[k] = USB_UNKNOWN_DOUBLE;
		dev->minTemperature[k] = USB_UNKNOWN_DOUBLE;
		return;
	}
	dev->maxTemperature[k] = thermocouple_useful_range[type][1];
	dev->minTemperature[k] = thermocouple_useful_range[type][0];
	const double ambient = dev->temperature[dev->ambientIndex];
	if (known(ambient))
		cutLimits(dev, k, ambient);
}

KorvaneReturnCode tcInit(KorvaneDevice *device) {
	KorvaneTemperatureSensorDevice *dev = tcOf(device);
	usbDriverLockInit(&dev->lock);
	for (int i = 0; i < kSlots; i++) {
		usbValueReset(&dev->temperatureValue[i], 0, 0.1);
		usbValueReset(&dev->voltageValue[i], 0, 0.005);
		// What a class reads is unknown until the board reports it.
		dev->temperature[i] = dev->minTemperature[i] = dev->maxTemperature[i] = dev->voltage[i] = USB_UNKNOWN_DOUBLE;
	}
	return EKORVANE_OK;
}

void tcFini(KorvaneDevice *device) { usbDriverLockFini(&tcOf(device)->lock); }

KorvaneReturnCode tcInitAfterOpen(KorvaneDevice *device) {
	const ThermocoupleBoardModel *m = modelOf(device);
	if (m == nullptr)
		return usbUnexpectedDevice();
	KorvaneTemperatureSensorDevice *dev = tcOf(device);
	usbDriverLock(&dev->lock);
	dev->ambientIndex = m->inputs;
	for (int k = 0; k < m->inputs; k++) {
		dev->thermocoupleType[k] = USB_UNKNOWN_INT32;
		dev->maxTemperature[k] = m->inputMax;
		dev->minTemperature[k] = m->inputMin;
	}
	dev->maxTemperature[m->inputs] = m->ambientMax;
	dev->minTemperature[m->inputs] = m->ambientMin;
	dev->maxVoltage = known(m->maxVoltage) ? round_double(m->maxVoltage, 5) : USB_UNKNOWN_DOUBLE;
	dev->minVoltage = known(m->minVoltage) ? round_double(m->minVoltage, 5) : USB_UNKNOWN_DOUBLE;
	dev->reportPeriod = kReportPeriod;
	for (int i = 0; i < kSlots; i++) {
		dev->temperature[i] = USB_UNKNOWN_DOUBLE;
		dev->voltage[i] = USB_UNKNOWN_DOUBLE;
		dev->temperatureValue[i].lastSent = USB_UNKNOWN_DOUBLE;
		dev->temperatureValue[i].trigger = 0.1;
		dev->voltageValue[i].lastSent = USB_UNKNOWN_DOUBLE;
		dev->voltageValue[i].trigger = 0.005;
	}
	usbDriverUnlock(&dev->lock);
	(void)waitForReads(device, 1, 100);
	return EKORVANE_OK;
}

unsigned u16le(const uint8_t *b) { return static_cast<unsigned>(b[0] | (b[1] << 8)); }
unsigned u16be(const uint8_t *b) { return static_cast<unsigned>((b[0] << 8) | b[1]); }
int s16le(const uint8_t *b) { return static_cast<int16_t>(u16le(b)); }
int s16be(const uint8_t *b) { return static_cast<int16_t>(u16be(b)); }

// One report's decoded values.
struct Decoded {
	double ambient;
	double temperature[kSlots - 1]; // the infrared or compensated temperature
	double potential[kSlots - 1];
};

void decode(const ThermocoupleBoardModel *m, const uint8_t *report, Decoded *d) {
	switch (m->layout) {
	case TC_LAYOUT_INFRARED:
		d->ambient = round_double(u16le(report + 2) * 0.02 - 273.15, 2);
		d->temperature[0] = round_double(u16le(report) * 0.02 - 273.15, 2);
		break;
	case TC_LAYOUT_COMPENSATED:
		d->ambient = report[2];
		d->temperature[0] = s16le(report);
		break;
	case TC_LAYOUT_GEN2: {
		// The ambient word's sign bits, repaired in a copy of its high byte.
		uint8_t high = report[3];
		if (high & 0x40)
			high |= 0x80;
		if (high & 0x30)
			high |= 0xF0;
		const uint8_t word[2] = {report[2], high};
		d->ambient = s16le(word) / 64.0;
		const double a = u16le(report) / 13104.0;
		d->potential[0] = round_double((5 - a) / 85 - 0.0065, 5);
		break;
	}
	case TC_LAYOUT_GEN3: {
		d->ambient = round_double((u16le(report + 2) / 13104.0 - 1.375) / 0.0225, 3);
		const double a = u16le(report) / 13104.0;
		d->potential[0] = round_double(-((a - 4.219409282700422) / 85), 5);
		break;
	}
	case TC_LAYOUT_GEN4:
		d->ambient = round_double(s16be(report + m->ambientOffset) / 128.0, 4);
		for (int k = 0; k < m->inputs; k++) {
			const double a = u16be(report + 2 * k) / 16000.0;
			d->potential[k] = round_double((a - 0.6440251572327044) / 41.36363636363636, 5);
		}
		break;
	}
}

// An event decided under the lock and sent after it.
struct Pending {
	int uniqueIndex;
	bool error;
	uint32_t packetType;
	double value;
	char text[128];
};

struct PendingList {
	Pending items[4 * kSlots];
	int count = 0;

	void value(int uniqueIndex, uint32_t packetType, double v) {
		if (count < static_cast<int>(sizeof items / sizeof items[0]))
			items[count++] = {uniqueIndex, false, packetType, v, {0}};
	}
	void error(int uniqueIndex, const char *format, ...) __attribute__((format(printf, 3, 4))) {
		if (count >= static_cast<int>(sizeof items / sizeof items[0]))
			return;
		Pending &p = items[count++];
		p = {uniqueIndex, true, 0, 0, {0}};
		va_list va;
		va_start(va, format);
		vsnprintf(p.text, sizeof p.text, format, va);
		va_end(va);
	}
};

bool channelAttached(KorvaneDevice *device, int uniqueIndex) {
	KorvaneChannel *channel = getChannel(device, uniqueIndex);
	const bool attached = channel != nullptr;
	KorvaneRelease(&channel);
	return attached;
}

KorvaneReturnCode tcDataInput(KorvaneDevice *device, const uint8_t *report, size_t length) {
	const ThermocoupleBoardModel *m = modelOf(device);
	if (m == nullptr)
		return usbUnexpectedDevice();
	// A report shorter than the model's layout carries no values.
	if (report == nullptr || length < m->reportLength)
		return EKORVANE_OK;
	Decoded d;
	memset(&d, 0, sizeof d);
	decode(m, report, &d);
	const int temps = tempCount(m);
	const int volts = voltageCount(m);
	bool attached[2 * kSlots];
	for (int i = 0; i < temps + volts; i++)
		attached[i] = channelAttached(device, i);

	KorvaneTemperatureSensorDevice *dev = tcOf(device);
	PendingList out;
	usbDriverLock(&dev->lock);
	const int ambient = dev->ambientIndex;
	const double hiA = dev->maxTemperature[ambient], loA = dev->minTemperature[ambient];
	dev->reportCount++;
	if (d.ambient > hiA) {
		dev->temperature[ambient] = USB_UNKNOWN_DOUBLE;
		if (attached[ambient])
			out.error(ambient, "Ambient sensor reported a temperature of %.4fC which is over the maximum of %.4fC.",
			    d.ambient, hiA);
	} else if (d.ambient < loA) {
		dev->temperature[ambient] = USB_UNKNOWN_DOUBLE;
		if (attached[ambient])
			out.error(ambient, "Ambient sensor reported a temperature of %.4fC which is below the minimum of %.4fC.",
			    d.ambient, loA);
	} else {
		dev->temperature[ambient] = d.ambient;
		if (compensates(m))
			for (int k = 0; k < m->inputs; k++)
				cutLimits(dev, k, d.ambient);
	}
	const double ambientNow = dev->temperature[ambient];
	for (int k = 0; k < m->inputs; k++) {
		const int32_t type = dev->thermocoupleType[k];
		double t = d.temperature[k];
		if (compensates(m)) {
			t = known(ambientNow) ? lookup_temperature(type, d.potential[k] + lookup_voltage(type, ambientNow))
			                      : USB_UNKNOWN_DOUBLE;
			if (known(t))
				t = round_double(t, m->places);
		}
		const double hi = dev->maxTemperature[k], lo = dev->minTemperature[k];
		dev->temperature[k] = USB_UNKNOWN_DOUBLE;
		// An unknown limit (no type set yet on the board that compensates
		// by itself) restricts nothing.
		if (!known(ambientNow)) {
			if (attached[k])
				out.error(k, "Temperature cannot be calculated because the ambient temperature is unknown.");
		} else if (!known(t)) {
			if (attached[k] && (m->layout == TC_LAYOUT_INFRARED || (type >= 1 && type <= 4)))
				out.error(k, "Input reported an undefined temperature. Probably there is no thermocouple plugged in.");
		} else if (known(hi) && t > hi) {
			if (attached[k])
				out.error(k, "Input reported a temperature of %.4fC which is above the maximum of %.4fC.", t, hi);
		} else if (known(lo) && t < lo) {
			if (attached[k])
				out.error(k, "Input reported a temperature of %.4fC which is below the minimum of %.4fC.", t, lo);
		} else {
			dev->temperature[k] = t;
		}
		if (k < volts) {
			const double p = d.potential[k];
			const int slot = temps + k;
			dev->voltage[k] = USB_UNKNOWN_DOUBLE;
			if (p > dev->maxVoltage) {
				if (attached[slot])
					out.error(slot, "Input reported a potential of %.4fmV which is above the maximum of %.4fmV.",
					    p * 1e3, dev->maxVoltage * 1e3);
			} else if (p < dev->minVoltage) {
				if (attached[slot])
					out.error(slot, "Input reported a potential of %.4fmV which is below the minimum of %.4fmV.",
					    p * 1e3, dev->minVoltage * 1e3);
			} else {
				dev->voltage[k] = p;
			}
		}
	}
	const uint64_t now = static_cast<uint64_t>(dev->reportPeriod) * dev->reportCount;
	for (int i = 0; i < temps; i++)
		if (known(dev->temperature[i]) && attached[i] &&
		    usbValueDue(&dev->temperatureValue[i], now, dev->temperature[i]))
			out.value(i, BP_TEMPERATURECHANGE, dev->temperature[i]);
	for (int i = 0; i < volts; i++)
		if (known(dev->voltage[i]) && attached[temps + i] && usbValueDue(&dev->voltageValue[i], now, dev->voltage[i]))
			out.value(temps + i, BP_VOLTAGECHANGE, dev->voltage[i]);
	usbDriverUnlock(&dev->lock);

	for (int i = 0; i < out.count; i++) {
		const Pending &p = out.items[i];
		if (p.error)
			usbSendErrorEvent(device, p.uniqueIndex, EEKORVANE_OUTOFRANGE, "%s", p.text);
		else
			(void)usbSendToChannel(device, p.uniqueIndex, p.packetType, "%g", p.value);
	}
	return EKORVANE_OK;
}

// A temperature sensor's request, under the driver's lock. The last slot
// is the board's ambient sensor.
int temperatureRequest(
    KorvaneTemperatureSensorDevice *dev, const ThermocoupleBoardModel *m, int index, BridgePacket *bp) {
	if (index < 0 || index > m->inputs)
		return usbUnexpectedPacket();
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
		if (m->layout != TC_LAYOUT_INFRARED && index < m->inputs) {
			dev->thermocoupleType[index] = USB_UNKNOWN_INT32;
			dev->maxTemperature[index] = USB_UNKNOWN_DOUBLE;
			dev->minTemperature[index] = USB_UNKNOWN_DOUBLE;
		}
		return EKORVANE_OK;
	case BP_SETTHERMOCOUPLETYPE:
		if (m->layout == TC_LAYOUT_INFRARED || index >= m->inputs)
			return usbUnexpectedPacket();
		dev->thermocoupleType[index] = getBridgePacketInt32(bp, 0);
		setLimits(dev, index);
		return EKORVANE_OK;
	default:
		return usbValueRequest(bp, &dev->temperatureValue[index], kReportPeriod);
	}
}

// A voltage input's request, under the driver's lock.
int voltageRequest(KorvaneTemperatureSensorDevice *dev, const ThermocoupleBoardModel *m, int index, BridgePacket *bp) {
	if (index < 0 || index >= voltageCount(m))
		return usbUnexpectedChannelClass();
	return usbValueRequest(bp, &dev->voltageValue[index], kReportPeriod);
}

// A request of one of the board's channels, under the driver's lock.
int tcRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	const ThermocoupleBoardModel *m = static_cast<const ThermocoupleBoardModel *>(constants);
	switch (channel->class_) {
	case KORVCHCLASS_TEMPERATURESENSOR:
		return temperatureRequest(tcOf(device), m, channel->index, bp);
	case KORVCHCLASS_VOLTAGEINPUT:
		return voltageRequest(tcOf(device), m, channel->index, bp);
	default:
		return usbUnexpectedChannelClass();
	}
}

KorvaneReturnCode tcBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvaneTemperatureSensorDevice, lock), tcRequest);
}

// What a channel of the board starts with when it attaches.
double tcReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	if (index < 0 || index >= kSlots)
		return USB_UNKNOWN_DOUBLE;
	KorvaneTemperatureSensorDevice *dev = tcOf(device);
	double v;
	usbDriverLock(&dev->lock);
	switch (reading) {
	case KORVANE_READING_TEMPERATURE:
		v = dev->temperature[index];
		break;
	case KORVANE_READING_MINTEMPERATURE:
		v = dev->minTemperature[index];
		break;
	case KORVANE_READING_MAXTEMPERATURE:
		v = dev->maxTemperature[index];
		break;
	case KORVANE_READING_VOLTAGE:
		v = dev->voltage[index];
		break;
	default:
		v = USB_UNKNOWN_DOUBLE;
		break;
	}
	usbDriverUnlock(&dev->lock);
	return v;
}

} // namespace

extern "C" {

const DeviceDriver temperatureSensorDriver = {
    KORVANE_DRIVER_IDENTITY(temperatureSensorDriver),
    .recordSize = sizeof(KorvaneTemperatureSensorDevice),
    .init = tcInit,
    .initAfterOpen = tcInitAfterOpen,
    .bridgeInput = tcBridgeInput,
    .dataInput = tcDataInput,
    .reading = tcReading,
    .fini = tcFini,
};

} // extern "C"
