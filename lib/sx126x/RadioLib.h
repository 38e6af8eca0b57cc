#pragma once
// The whole driver in one include.
#include "ArduinoHal.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioLibHal.h"
#include "SX1262.h"
#include "SX126x.h"
#include "TypeDef.h"
