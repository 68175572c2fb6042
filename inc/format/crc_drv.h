// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), in three calls:
// initialise, generate over any number of stretches, complete.
#pragma once

#include <cstdint>

void CRC32_Initialise(uint32_t *CRC);
void CRC32_Generate(uint32_t *CRC, const uint8_t *Data, int32_t Length);
void CRC32_Complete(uint32_t *CRC);

// One-shot CRC-32 of size bytes; 0 for size 0.
uint32_t CRC32_Compute(const uint8_t *StartingPoint, int32_t size);
