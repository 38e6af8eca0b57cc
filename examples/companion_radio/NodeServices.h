#pragma once
// The services a companion node uses besides the mesh it is built on. The process wires its
// long-lived objects in; a test or a host of many nodes gives each node its own.
#include <MainBoard.h>
#include <RNG.h>
#include <Stream.h>
#include <helpers/SensorManager.h>
#include <helpers/portduino/PortduinoMeshFS.h>
#include <helpers/radiolib/RadioControl.h>

struct NodeServices {
  mesh::MainBoard& board;
  /// The sensor stub, which also holds the node's current position.
  SensorManager& sensors;
  /// The radio wrapper's settings and counters (the same radio the mesh sends on).
  RadioControl& radio;
  /// The stream the rescue console reads and writes.
  Stream& console;
  /// Where new key pairs come from; never the fast random source of the mesh.
  mesh::RNG& keys;
  /// The node's file system (the one its data store is built on).
  PortduinoMeshFS& fs;
};
