/*
 * Answers the Arduino timing calls from the current node, looked up on each call; yield runs
 * gpioIdle instead.
 */
#include "Arduino.h"

#include "NodeContext.h"

unsigned long micros() { return (unsigned long)platform::current().micros(); }

unsigned long millis() { return (unsigned long)platform::current().millis(); }

void delay(unsigned long ms) { platform::current().delay(ms); }

void delayMicroseconds(unsigned int us) { platform::current().sleepMicros(us); }

void yield() { gpioIdle(); }
