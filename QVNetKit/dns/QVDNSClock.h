#pragma once
// The resolver's clock: engine seconds (the heartbeat's time) everywhere a
// DNS component stamps or compares times, so the heartbeat's argument and
// the stamps agree. Tests may pin it.

// Engine seconds since start, or the pinned time.
double qv_dns_now();
// Pins the clock at `seconds`; a negative value returns it to the engine clock.
void qv_dns_set_time_for_testing(double seconds);
