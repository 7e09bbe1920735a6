// The frequency counter class: its seven hooks around the generated
// statics, the frequency measured from the device's pulse reports, and the
// cut-off and reset, which act on this handle's cache alone.
//
// A report (t, n, l) covers t ms, counted n pulses, and its last pulse came
// l ms after the report's start.  totalTicksSinceLastCount holds the time
// from the last counted pulse to the end of the last report: unknown until
// the first report with pulses, it joins successive last pulses into the
// time over which the next report's pulses came.

#include "class/frequencycounter.gen.inc"

#include <math.h>

#include "core/errors.h"
#include "core/object.h"

namespace {

const KorvaneClassDef *def() { return &KorvaneFrequencyCounter_def; }

// The frequency falls to 0 (once) and the handler hears of it.
void dropToZero(KorvaneChannel *ch) {
	if (kcGetDouble(ch, def(), kF_frequency) == 0)
		return;
	kcSetDouble(ch, def(), kF_frequency, 0);
	fireFrequencyChange(ch, 0);
}

void frequencyReport(KorvaneChannel *ch, double t, uint32_t n, double l) {
	KorvaneRunLock(ch);
	kcSetDouble(ch, def(), kF_timeElapsed, kcGetDouble(ch, def(), kF_timeElapsed) + t);
	kcSetUInt64(ch, def(), kF_count, kcGetUInt64(ch, def(), kF_count) + n);
	KorvaneRunUnlock(ch);

	const bool known = !kcIsUnknown(ch, def(), kF_totalTicksSinceLastCount, 0);
	if (n == 0) {
		if (!known)
			return;
		const double ticks = kcGetDouble(ch, def(), kF_totalTicksSinceLastCount) + t;
		kcSetDouble(ch, def(), kF_totalTicksSinceLastCount, ticks);
		// No pulse for longer than one period at the cut-off: the frequency
		// is below it.  An unknown frequency also drops to 0.
		if (kcGetDouble(ch, def(), kF_frequency) != 0) {
			const double timeout = round_double(1000.0 / kcGetDouble(ch, def(), kF_frequencyCutoff), 0);
			if (ticks > timeout)
				dropToZero(ch);
		}
		return;
	}
	if (!known) {
		// The first pulses since attach: nothing to measure against yet.
		kcSetDouble(ch, def(), kF_totalTicksSinceLastCount, t - l);
		fireCountChange(ch, n, l);
		return;
	}
	const double timeChange = kcGetDouble(ch, def(), kF_totalTicksSinceLastCount) + l;
	kcSetDouble(ch, def(), kF_totalTicksSinceLastCount, t - l);
	const double f =
	    round_double(n / (timeChange / 1000.0), static_cast<int>(kcGetUInt32(ch, def(), kF_frequencyPrecision)));
	// Pulses over no time (or reports that contradict each other) give no
	// frequency: the last one stays and only the count is reported.
	if (timeChange > 0 && isfinite(f)) {
		if (f < kcGetDouble(ch, def(), kF_frequencyCutoff)) {
			dropToZero(ch);
		} else {
			kcSetDouble(ch, def(), kF_frequency, f);
			fireFrequencyChange(ch, f);
		}
	}
	fireCountChange(ch, n, timeChange);
}

KorvaneReturnCode KorvaneFrequencyCounter_initAfterOpen(KorvaneChannel *ch) {
	// Also starts the bookkeeping: no pulse seen yet, one decimal place.
	return _initAfterOpen(ch);
}

KorvaneReturnCode KorvaneFrequencyCounter_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_FREQUENCYDATA:
		if (validateBridgePacket(bp, "%g,%u,%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		frequencyReport(ch, getBridgePacketDouble(bp, 0), getBridgePacketUInt32(bp, 1), getBridgePacketDouble(bp, 2));
		return EKORVANE_OK;
	case BP_SETENABLED: {
		// A disabled channel measures nothing: its frequency is unknown.
		const KorvaneReturnCode res = _bridgeInput(ch, bp);
		if (res == EKORVANE_OK && getBridgePacketInt32(bp, 0) == 0)
			kcSetUnknown(ch, def(), kF_frequency);
		return res;
	}
	default:
		return _bridgeInput(ch, bp);
	}
}

} // namespace

extern "C" {

// The cut-off sets the rounding too: two decimal places from 1 Hz up, one
// more for each decade below.  A cut-off that is not a positive number is
// refused as well: it would make the decades endless.
KorvaneReturnCode KorvaneFrequencyCounter_setFrequencyCutoff(KorvaneFrequencyCounterHandle ch, double frequencyCutoff) {
	const KorvaneReturnCode res = kcCheckQuiet(def(), ch);
	if (res != EKORVANE_OK)
		return res;
	if (frequencyCutoff < kcGetDouble(ch, def(), kF_minFrequencyCutoff) ||
	    frequencyCutoff > kcGetDouble(ch, def(), kF_maxFrequencyCutoff) || !(frequencyCutoff > 0))
		return EKORVANE_INVALIDARG;
	uint32_t precision = 2;
	for (double x = frequencyCutoff; x < 1; x *= 10)
		precision++;
	kcSetUInt32(ch, def(), kF_frequencyPrecision, precision);
	kcSetDouble(ch, def(), kF_frequencyCutoff, frequencyCutoff);
	return EKORVANE_OK;
}

// Count and elapsed time start again from 0; the time since the last pulse
// is kept, so the next report with pulses measures a frequency at once.
KorvaneReturnCode KorvaneFrequencyCounter_reset(KorvaneFrequencyCounterHandle ch) {
	const KorvaneReturnCode res = kcCheckQuiet(def(), ch);
	if (res != EKORVANE_OK)
		return res;
	KorvaneRunLock(ch);
	kcSetUInt64(ch, def(), kF_count, 0);
	kcSetDouble(ch, def(), kF_timeElapsed, 0);
	KorvaneRunUnlock(ch);
	kcSetUnknown(ch, def(), kF_frequency);
	return EKORVANE_OK;
}

} // extern "C"
