// Hub-port devices end to end on a simulated smart hub (tests/support/
// hub_simulator.h): channels opened through the C API by the hub's serial
// number and a hub port, their readings pushed by the simulated port as
// the device's packets and arriving as the class's events, and their
// setters reaching the simulated port as the device's bus bytes. The bytes
// are the ones the codecs' byte tables assert; here they go through the
// hub driver, the hub-port bus, the hub-port device driver and the codec.
#include "transport/hubport_fixture.h"

using namespace hubport_e2e;

namespace {

// The four port modes of a bare port: readings pushed by the port arrive as
// the class's events with the values the codec decodes.
TEST_F(HubPortE2E, BarePortReadingsArriveAsClassEvents) {
	struct Row {
		const char *name;
		int port;
		Bytes packet;
		double expected;
	};
	// Digital input (port 0), voltage input (port 1), voltage-ratio input
	// (port 2), each open at the same time on its own port.
	const Row rows[] = {
	    {"voltage full scale", 1, {0x11, 0x80, 0x00}, 5.0},
	    {"voltage half scale", 1, {0x11, 0x40, 0x00}, 2.5},
	    {"voltage ratio just under 1", 2, {0x1B, 0x7F, 0xFF}, 0.99997},
	    {"voltage ratio zero", 2, {0x1B, 0x00, 0x00}, 0},
	    {"digital input on", 0, {0x08}, 1},
	    {"digital input off", 0, {0x09}, 0},
	};
	Readings readings[3];

	KorvaneDigitalInputHandle din = nullptr;
	KorvaneVoltageInputHandle vin = nullptr;
	KorvaneVoltageRatioInputHandle rin = nullptr;
	ASSERT_EQ(KorvaneDigitalInput_create(&din), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageInput_create(&vin), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_create(&rin), EKORVANE_OK);
	ASSERT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(
	              din, [](KorvaneDigitalInputHandle, void *ctx, int s) { static_cast<Readings *>(ctx)->add(s); },
	              &readings[0]),
	    EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(
	              vin, [](KorvaneVoltageInputHandle, void *ctx, double v) { static_cast<Readings *>(ctx)->add(v); },
	              &readings[1]),
	    EKORVANE_OK);
	ASSERT_EQ(
	    KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(
	        rin, [](KorvaneVoltageRatioInputHandle, void *ctx, double v) { static_cast<Readings *>(ctx)->add(v); },
	        &readings[2]),
	    EKORVANE_OK);
	ASSERT_TRUE(openOnPort(&din->header, 0, true));
	ASSERT_TRUE(openOnPort(&vin->header, 1, true));
	ASSERT_TRUE(openOnPort(&rin->header, 2, true));

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		Readings &got = readings[r.port];
		const size_t before = got.size();
		hub_->pushPacket(r.port, framed(0, r.packet));
		ASSERT_TRUE(eventually([&] { return got.size() > before; })) << "no event";
		EXPECT_NEAR(got.last(), r.expected, 1e-4);
	}
	double voltage = 0;
	EXPECT_EQ(KorvaneVoltageInput_getVoltage(vin, &voltage), EKORVANE_OK);
	EXPECT_NEAR(voltage, 2.5, 1e-9);
	int state = -1;
	EXPECT_EQ(KorvaneDigitalInput_getState(din, &state), EKORVANE_OK);
	EXPECT_EQ(state, 0);

	EXPECT_EQ(Korvane_close(&din->header), EKORVANE_OK);
	EXPECT_EQ(Korvane_close(&vin->header), EKORVANE_OK);
	EXPECT_EQ(Korvane_close(&rin->header), EKORVANE_OK);
	KorvaneDigitalInput_delete(&din);
	KorvaneVoltageInput_delete(&vin);
	KorvaneVoltageRatioInput_delete(&rin);
}

// Setters of the port modes reach the simulated port as the codec's bus
// bytes, one packet each.
TEST_F(HubPortE2E, BarePortSettersReachThePortAsBusBytes) {
	KorvaneDigitalOutputHandle dout = nullptr;
	KorvaneVoltageInputHandle vin = nullptr;
	KorvaneVoltageRatioInputHandle rin = nullptr;
	ASSERT_EQ(KorvaneDigitalOutput_create(&dout), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageInput_create(&vin), EKORVANE_OK);
	ASSERT_EQ(KorvaneVoltageRatioInput_create(&rin), EKORVANE_OK);
	ASSERT_TRUE(openOnPort(&dout->header, 3, true));
	ASSERT_TRUE(openOnPort(&vin->header, 4, true));
	ASSERT_TRUE(openOnPort(&rin->header, 5, true));

	struct Row {
		const char *name;
		int port;
		std::function<KorvaneReturnCode()> set;
		Bytes expected;
	};
	const Row rows[] = {
	    {"output state on", 3, [&] { return KorvaneDigitalOutput_setState(dout, 1); }, {0x03, 0x0A, 0x80, 0x00}},
	    {"output state off", 3, [&] { return KorvaneDigitalOutput_setState(dout, 0); }, {0x03, 0x0A, 0x00, 0x00}},
	    {"output duty cycle 0.3", 3, [&] { return KorvaneDigitalOutput_setDutyCycle(dout, 0.3); },
	        {0x03, 0x0A, 0x26, 0x66}},
	    {"voltage trigger 0.5 V", 4, [&] { return KorvaneVoltageInput_setVoltageChangeTrigger(vin, 0.5); },
	        {0x03, 0x10, 0x0C, 0xCC}},
	    {"voltage data interval 250 ms", 4, [&] { return KorvaneVoltageInput_setDataInterval(vin, 250); },
	        {0x03, 0xFC, 0x00, 0xFA}},
	    {"ratio trigger 0.25", 5, [&] { return KorvaneVoltageRatioInput_setVoltageRatioChangeTrigger(rin, 0.25); },
	        {0x03, 0x1A, 0x20, 0x00}},
	    {"ratio data interval 100 ms", 5, [&] { return KorvaneVoltageRatioInput_setDataInterval(rin, 100); },
	        {0x03, 0xFC, 0x00, 0x64}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		const size_t before = hub_->sentToPort(r.port).size();
		ASSERT_EQ(r.set(), EKORVANE_OK);
		ASSERT_TRUE(hub_->waitSentToPort(r.port, before + 1, waitMs(5000)));
		EXPECT_EQ(sentSince(r.port, before), std::vector<Bytes>{r.expected});
	}

	EXPECT_EQ(Korvane_close(&dout->header), EKORVANE_OK);
	EXPECT_EQ(Korvane_close(&vin->header), EKORVANE_OK);
	EXPECT_EQ(Korvane_close(&rin->header), EKORVANE_OK);
	KorvaneDigitalOutput_delete(&dout);
	KorvaneVoltageInput_delete(&vin);
	KorvaneVoltageRatioInput_delete(&rin);
}

// One model of each codec family on a hub port: its channel opened through
// the C API by the hub's serial number, port and channel index, a reading
// from the model's byte table arriving as the class's event, and a setter
// reaching the port as the table's bus bytes (with the slot's header).
TEST_F(HubPortE2E, ModelsOfEachCodecFamilyEndToEnd) {
	constexpr int kPort = 1;
	struct Row {
		const char *name;
		uint32_t rowUid;
		int channel; // the class's channel index on the device
		int slot;    // the channel's slot on the device
		// Creates the channel with its change handler recording into the
		// readings, and deletes it.
		std::function<KorvaneHandle(Readings *)> create;
		std::function<void(KorvaneHandle)> destroy;
		Bytes reading; // type byte first; empty: none
		double value;
		std::function<KorvaneReturnCode(KorvaneHandle)> set; // null: none
		Bytes setBytes;                                      // type byte first
	};
	const auto voltageInput = [](Readings *r) {
		KorvaneVoltageInputHandle h = nullptr;
		EXPECT_EQ(KorvaneVoltageInput_create(&h), EKORVANE_OK);
		EXPECT_EQ(
		    KorvaneVoltageInput_setOnVoltageChangeHandler(
		        h, [](KorvaneVoltageInputHandle, void *ctx, double v) { static_cast<Readings *>(ctx)->add(v); }, r),
		    EKORVANE_OK);
		return &h->header;
	};
	const auto deleteVoltageInput = [](KorvaneHandle h) {
		auto v = reinterpret_cast<KorvaneVoltageInputHandle>(h);
		KorvaneVoltageInput_delete(&v);
	};
	const Row rows[] = {
	    {"analog QZ636, its second voltage input", 82, 1, 9, voltageInput, deleteVoltageInput,
	        {0x11, 0x10, 0x06, 0x9E, 0x3F}, 1.235,
	        [](KorvaneHandle h) {
		        return KorvaneVoltageInput_setVoltageChangeTrigger(reinterpret_cast<KorvaneVoltageInputHandle>(h), 0.1);
	        },
	        {0x10, 0xCD, 0xCC, 0xCC, 0x3D}},
	    {"voltage output QZ663", 83, 0, 0,
	        [](Readings *) {
		        KorvaneVoltageOutputHandle h = nullptr;
		        EXPECT_EQ(KorvaneVoltageOutput_create(&h), EKORVANE_OK);
		        return &h->header;
	        },
	        [](KorvaneHandle h) {
		        auto v = reinterpret_cast<KorvaneVoltageOutputHandle>(h);
		        KorvaneVoltageOutput_delete(&v);
	        },
	        {}, 0,
	        [](KorvaneHandle h) {
		        return KorvaneVoltageOutput_setVoltage(reinterpret_cast<KorvaneVoltageOutputHandle>(h), 2.5);
	        },
	        {0x05, 0x02, 0x80, 0x00, 0x00}},
	    {"humidity QZ657", 104, 0, 0,
	        [](Readings *r) {
		        KorvaneHumiditySensorHandle h = nullptr;
		        EXPECT_EQ(KorvaneHumiditySensor_create(&h), EKORVANE_OK);
		        EXPECT_EQ(
		            KorvaneHumiditySensor_setOnHumidityChangeHandler(
		                h,
		                [](KorvaneHumiditySensorHandle, void *ctx, double v) { static_cast<Readings *>(ctx)->add(v); },
		                r),
		            EKORVANE_OK);
		        return &h->header;
	        },
	        [](KorvaneHandle h) {
		        auto v = reinterpret_cast<KorvaneHumiditySensorHandle>(h);
		        KorvaneHumiditySensor_delete(&v);
	        },
	        {0x45, 0x00, 0x2D, 0x80, 0x00}, 45.5,
	        [](KorvaneHandle h) {
		        return KorvaneHumiditySensor_setHumidityChangeTrigger(
		            reinterpret_cast<KorvaneHumiditySensorHandle>(h), 0.5);
	        },
	        {0x44, 0x00, 0x00, 0x80, 0x00}},
	    {"power guard QZ672, its temperature", 120, 0, 2,
	        [](Readings *r) {
		        KorvaneTemperatureSensorHandle h = nullptr;
		        EXPECT_EQ(KorvaneTemperatureSensor_create(&h), EKORVANE_OK);
		        EXPECT_EQ(KorvaneTemperatureSensor_setOnTemperatureChangeHandler(
		                      h,
		                      [](KorvaneTemperatureSensorHandle, void *ctx, double v) {
			                      static_cast<Readings *>(ctx)->add(v);
		                      },
		                      r),
		            EKORVANE_OK);
		        return &h->header;
	        },
	        [](KorvaneHandle h) {
		        auto v = reinterpret_cast<KorvaneTemperatureSensorHandle>(h);
		        KorvaneTemperatureSensor_delete(&v);
	        },
	        {0x3B, 0x00, 0x19, 0x80, 0x00}, 25.5, nullptr, {}},
	    {"power guard QZ672, its supply voltage", 120, 0, 1, voltageInput, deleteVoltageInput,
	        {0x11, 0xFF, 0x00, 0x00, 0x00}, 255.0,
	        [](KorvaneHandle h) {
		        return KorvaneVoltageInput_setVoltageChangeTrigger(reinterpret_cast<KorvaneVoltageInputHandle>(h), 0.5);
	        },
	        {0x10, 0x00, 0x80, 0x00, 0x00}},
	    {"distance QZ645", 97, 0, 0,
	        [](Readings *r) {
		        KorvaneDistanceSensorHandle h = nullptr;
		        EXPECT_EQ(KorvaneDistanceSensor_create(&h), EKORVANE_OK);
		        EXPECT_EQ(KorvaneDistanceSensor_setOnDistanceChangeHandler(
		                      h,
		                      [](KorvaneDistanceSensorHandle, void *ctx, uint32_t v) {
			                      static_cast<Readings *>(ctx)->add(v);
		                      },
		                      r),
		            EKORVANE_OK);
		        return &h->header;
	        },
	        [](KorvaneHandle h) {
		        auto v = reinterpret_cast<KorvaneDistanceSensorHandle>(h);
		        KorvaneDistanceSensor_delete(&v);
	        },
	        {0x96, 0x50}, 80,
	        [](KorvaneHandle h) {
		        return KorvaneDistanceSensor_setDistanceChangeTrigger(
		            reinterpret_cast<KorvaneDistanceSensorHandle>(h), 200);
	        },
	        {0x95, 0xC8}},
	    {"motor QZ643", 95, 0, 0,
	        [](Readings *) {
		        KorvaneDCMotorHandle h = nullptr;
		        EXPECT_EQ(KorvaneDCMotor_create(&h), EKORVANE_OK);
		        return &h->header;
	        },
	        [](KorvaneHandle h) {
		        auto v = reinterpret_cast<KorvaneDCMotorHandle>(h);
		        KorvaneDCMotor_delete(&v);
	        },
	        {}, 0,
	        [](KorvaneHandle h) {
		        return KorvaneDCMotor_setAcceleration(reinterpret_cast<KorvaneDCMotorHandle>(h), 1.5);
	        },
	        {0x5A, 0x00, 0x00, 0x30, 0x00}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		hub_->plugDevice(kPort, r.rowUid);
		Readings readings;
		KorvaneHandle ch = r.create(&readings);
		ASSERT_NE(ch, nullptr);
		ASSERT_EQ(Korvane_setChannel(ch, r.channel), EKORVANE_OK);
		ASSERT_TRUE(openOnPort(ch, kPort, false));
		if (!r.reading.empty()) {
			hub_->pushPacket(kPort, framed(r.slot, r.reading));
			EXPECT_TRUE(eventually([&] { return readings.size() > 0; })) << "no event";
			EXPECT_NEAR(readings.last(), r.value, 1e-9);
		}
		if (r.set) {
			const size_t before = hub_->sentToPort(kPort).size();
			EXPECT_EQ(r.set(ch), EKORVANE_OK);
			// A model may send packets of its own after its open (a motor's
			// settings, say); the setter's packet is among them.
			const auto sent = sentSince(kPort, before);
			EXPECT_NE(std::find(sent.begin(), sent.end(), framed(r.slot, r.setBytes)), sent.end())
			    << ::testing::PrintToString(sent);
		}
		EXPECT_EQ(Korvane_close(ch), EKORVANE_OK);
		r.destroy(ch);
		hub_->emptyPort(kPort);
	}
}

} // namespace
