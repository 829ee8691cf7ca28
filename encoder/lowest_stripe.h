// The lowest-layer stripe encoder as the driver calls it: with the stripe's
// window given, and a hint per plane carried from stripe to stripe.
#pragma once
#include <cstdint>

#include "encoder/encoder_state.h"

// encLowestStripe of `lines` (the window state->lines would be). hints, one
// byte per plane, may be null: 1 when the plane's last line coded was
// noisy, so that the stripe's first line is coded without branching on the
// symbol as the lines below a noisy one are. Read at the start, written at
// the end; the bytes written are the same whatever it holds.
int32_t encLowestStripeHinted(EncoderState* state, uint32_t stripe, uint32_t plane,
                              const uint8_t* lines, uint8_t* hints);
