#pragma once
// The companion node: the chat layer bound to one companion frame transport, with the node's
// preferences, its offline message queue, the acknowledgements it waits for and its policies.
#include <CayenneLPP.h>

#include <cstddef>
#include <cstdint>

#include "CompanionProtocol.h"
#include "DataStore.h"
#include "NodePrefs.h"
#include "NodeServices.h"
#include "helpers/ArduinoMillis.h"
#include "helpers/BaseChatMesh.h"
#include "helpers/BaseSerialInterface.h"
#include "helpers/SimpleMeshTables.h"
#include "helpers/StaticPoolPacketManager.h"

#include <memory>

class AbstractUITask;

constexpr int OFFLINE_QUEUE_SLOTS = 16;
constexpr int ACK_TABLE_SLOTS = 8;
constexpr int HEARD_PATH_SLOTS = 16;
constexpr uint32_t CONTACT_SAVE_DELAY_MS = 5000;
constexpr uint32_t SIGN_BUFFER_BYTES = 8192;
constexpr uint8_t TELEMETRY_BUFFER_BYTES = 180;
constexpr int COMPANION_PACKET_POOL_SIZE = 16;

/// A recently heard advert path, for CMD_HEARD_PATH_GET.
struct AdvertPath {
  uint8_t pubkey_prefix[7];
  uint8_t path_len;
  char name[32];
  uint32_t recv_timestamp;
  uint8_t path[64];
};

/// A band in which this node may repeat, in kilohertz, both ends included.
struct FreqRange {
  uint32_t lower_freq, upper_freq;
};

/// The clock and packet pool of a node that brings none of its own; a base of MyMesh, so that both
/// exist before the mesh layers that use them are built.
struct OwnedMeshParts {
  std::unique_ptr<ArduinoMillis> own_clock;
  std::unique_ptr<StaticPoolPacketManager> own_pool;
};

class MyMesh : private OwnedMeshParts, public BaseChatMesh, public DataStoreHost {
 public:
  /// A frame waiting in the offline queue.
  struct Frame {
    uint8_t len;
    uint8_t buf[COMPANION_FRAME_MAX];
    bool isChannelMsg() const;
  };
  /// A sent message whose acknowledgement is awaited. The recipient is kept by key: contact slots
  /// move when contacts are removed or the table is reloaded.
  struct AckTableEntry {
    unsigned long msg_sent;
    uint32_t ack;  // 0: free or answered
    uint8_t contact_key[PUBLIC_KEY_BYTES];
  };

  /// The node as it runs: a pool of 16 packets and a clock over its node's millis, both its own.
  MyMesh(mesh::Radio& radio, mesh::RNG& rng, mesh::RTCClock& rtc, SimpleMeshTables& tables, DataStore& store,
         const NodeServices& services, AbstractUITask* ui = nullptr);
  /// The same node on a clock and pool that the caller owns (tests drive time themselves).
  MyMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
         mesh::PacketManager& mgr, SimpleMeshTables& tables, DataStore& store, const NodeServices& services,
         AbstractUITask* ui = nullptr);
  /// Frees the signing buffer of a signing left open.
  ~MyMesh() override;

  void begin(bool has_display);
  void startInterface(BaseSerialInterface& serial);
  void loop();
  bool hasPendingWork() const;
  /// The loop's idle bound: 0 while a contact list streams or a command frame waits.
  uint32_t idleBound(uint32_t max_millis);

  /// Each writes its file now; false when it could not be stored (the store tells why).
  bool savePrefs();
  bool saveContacts();
  bool saveChannels();
  /// Writes what is still waiting to be stored; called before the process ends.
  void finishPendingWrites() { writePendingContacts(); }

  void enterCLIRescue();
  void handleCmdFrame(size_t len);

  const NodePrefs& getPrefs() const { return _prefs; }
  int getOfflineQueueLen() const { return offline_queue_len; }

  // DataStoreHost
  bool onContactLoaded(const ContactInfo& contact) override;
  bool getContactForSave(uint32_t idx, ContactInfo& contact) override;
  bool onChannelLoaded(uint8_t channel_idx, const ChannelDetails& ch) override;
  bool getChannelForSave(uint8_t channel_idx, ChannelDetails& ch) override;

  /// Own floods under a scope; a null scope floods without transport codes.
  void sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis);
  static bool isValidClientRepeatFreq(uint32_t f_khz);

 protected:
  // Dispatcher and routing hooks.
  void logRxRaw(float snr, float rssi, const uint8_t* raw, int len) override;
  float getAirtimeBudgetFactor() const override;
  int calcRxDelay(float score, uint32_t air_time) const override;
  int getInterferenceThreshold() const override { return 0; }
  bool getCADEnabled() const override { return false; }
  bool filterRecvFloodPacket(mesh::Packet* packet) override;
  bool allowPacketForward(const mesh::Packet* packet) const override;
  uint32_t getRetransmitDelay(const mesh::Packet* packet) const override;
  uint32_t getDirectRetransmitDelay(const mesh::Packet* packet) const override;
  uint8_t getExtraAckTransmitCount() const override;
  void onTraceRecv(mesh::Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags, const uint8_t* path_snrs,
                   const uint8_t* path_hashes, uint8_t path_len) override;
  void onControlDataRecv(mesh::Packet* packet) override;
  void onRawDataRecv(mesh::Packet* packet) override;

  // Chat-layer hooks.
  bool isAutoAddEnabled() const override;
  bool shouldAutoAddContactType(uint8_t type) const override;
  void onContactsFull() override;
  bool shouldOverwriteWhenFull() const override;
  uint8_t getAutoAddMaxHops() const override;
  void onContactOverwrite(const uint8_t* pub_key) override;
  void onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t* path) override;
  ContactInfo* processAck(const uint8_t* data) override;
  void onContactPathUpdated(const ContactInfo& contact) override;
  bool onContactPathRecv(ContactInfo& from, uint8_t* in_path, uint8_t in_path_len, uint8_t* out_path,
                         uint8_t out_path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                     const char* text) override;
  void onCommandDataRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                         const char* text) override;
  void onSignedMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                           const uint8_t* sender_prefix, const char* text) override;
  uint32_t calcFloodTimeoutMillisFor(uint32_t pkt_airtime_millis) const override;
  uint32_t calcDirectTimeoutMillisFor(uint32_t pkt_airtime_millis, uint8_t path_len) const override;
  void onSendTimeout() override {}
  void onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint32_t timestamp,
                            const char* text) override;
  void onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint16_t data_type,
                         const uint8_t* data, size_t data_len) override;
  uint8_t onContactRequest(const ContactInfo& from, uint32_t sender_timestamp, const uint8_t* data, uint8_t len,
                           uint8_t* reply) override;
  void onContactResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) override;
  void sendFloodScoped(const ContactInfo& recipient, mesh::Packet* pkt, uint32_t delay_millis) override;
  void sendFloodScoped(const mesh::GroupChannel& channel, mesh::Packet* pkt, uint32_t delay_millis) override;
  int getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) override;
  bool putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, int len) override;

  // Replies and pushes, built in out_frame.
  void writeOKFrame();
  void writeErrFrame(uint8_t err_code);
  /// A reply goes out whether or not the transport reports a peer.
  void writeReply(size_t len);
  /// A push goes out when it fits a frame and, unless `always`, only while a peer is connected.
  void writePush(size_t len, bool always);
  void writeContactRespFrame(uint8_t code, const ContactInfo& contact);
  /// Fills `contact` from a contact record of `len` bytes; fields the frame lacks keep their values.
  void updateContactFromFrame(ContactInfo& contact, uint32_t& last_mod, const uint8_t* frame, size_t len);

  // Offline queue, acknowledgement table, heard paths.
  void addToOfflineQueue(const uint8_t frame[], int len);
  int getFromOfflineQueue(uint8_t dest[]);
  void expectAck(uint32_t ack, const ContactInfo& recipient);
  void recordHeardPath(const ContactInfo& contact, uint8_t path_len, const uint8_t* path);
  /// Schedules the contact file to be written CONTACT_SAVE_DELAY_MS from now.
  void markContactsDirty();
  /// Writes the contact file now when a delayed write is pending. A failed write stays pending and
  /// is tried again CONTACT_SAVE_DELAY_MS later; only the first failure of a run is logged.
  void writePendingContacts();
  /// Answers a command whose contact change must be stored: OK once the contact file is written,
  /// otherwise ERR_STORAGE (the change stays in memory and its write pending).
  void replyContactsSaved();
  /// Answers a preference change: OK once stored; otherwise the settings `before` come back (the
  /// radio too), a warning names the file and the reason, and the reply is ERR_STORAGE.
  void replyPrefsSaved(const NodePrefs& before);
  void clearPendingReqs();

  // One handler per command; `len` is the frame length, the frame is in cmd_frame.
  using CmdHandler = void (MyMesh::*)(size_t len);
  struct CmdSpec {
    uint8_t code;
    uint8_t min_len;
    CmdHandler handler;
  };
  static const CmdSpec COMMANDS[];
  static const CmdSpec* findCommand(uint8_t code);

  // Contacts.
  void handleContactList(size_t len);
  void handleContactGet(size_t len);
  void handleContactPut(size_t len);
  void handleContactDelete(size_t len);
  void handlePathForget(size_t len);
  void handleContactShare(size_t len);
  void handleContactExport(size_t len);
  void handleContactImport(size_t len);
  void exportStoredAdvert();
  void exportSelfAdvert();
  // Application start, messages, clock and channels.
  void handleHello(size_t len);
  void handleDmSend(size_t len);
  void handleChannelTextSend(size_t len);
  void handleChannelDataSend(size_t len);
  void handleInboxNext(size_t len);
  void handleClockGet(size_t len);
  void handleClockSet(size_t len);
  void handleChannelGet(size_t len);
  void handleChannelPut(size_t len);
  /// RSP_QUEUED: how the packet went out, the tag the application waits for and the time-out.
  void writeQueuedFrame(bool flooded, uint32_t tag, uint32_t est_timeout);
  void queueDirectMessage(const ContactInfo& from, const mesh::Packet* packet, uint32_t sender_timestamp,
                          uint8_t txt_type, const uint8_t* author_prefix, const char* text);
  /// Copies as much of `text` as fits a frame into out_frame at `at`; returns the bytes copied.
  size_t appendText(size_t at, const char* text);
  /// Queues the message frame built in out_frame and tells the application.
  void queueMessageFrame(size_t len);
  // Device, radio and settings.
  void handleAdvertSend(size_t len);
  void handleNameSet(size_t len);
  void handlePositionSet(size_t len);
  void handleRadioSet(size_t len);
  void handleTxPowerSet(size_t len);
  void handleTimingSet(size_t len);
  void handleTimingGet(size_t len);
  void handleDeviceInfo(size_t len);
  void handlePowerStorageGet(size_t len);
  void handlePinSet(size_t len);
  void handleMiscSet(size_t len);
  void handleVarsGet(size_t len);
  void handleVarSet(size_t len);
  void handleScopeSet(size_t len);
  void handleDefaultScopeSet(size_t len);
  void handleDefaultScopeGet(size_t len);
  void handleAutoAddSet(size_t len);
  void handleAutoAddGet(size_t len);
  void handleRepeatBandsGet(size_t len);
  void handlePathHashSet(size_t len);
  void handleKeyExport(size_t len);
  void handleKeyImport(size_t len);
  void handleRestart(size_t len);
  void handleWipe(size_t len);
  /// The bands in which repeating may be switched on; `count` receives their number.
  static const FreqRange* repeatFreqRanges(size_t& count);
  // Requests, paths, signing and diagnostics.
  void handleRawSend(size_t len);
  void handleLoginSend(size_t len);
  void handleStatusAsk(size_t len);
  void handleConnectionCheck(size_t len);
  void handleConnectionEnd(size_t len);
  void handleTelemetryAsk(size_t len);
  void handleHeardPathGet(size_t len);
  void handleBinaryAsk(size_t len);
  void handlePathProbe(size_t len);
  void handleTraceSend(size_t len);
  void handleControlSend(size_t len);
  void handleStatsGet(size_t len);
  void handleAnonAsk(size_t len);
  void handleSignBegin(size_t len);
  void handleSignAppend(size_t len);
  void handleSignEnd(size_t len);
  void handlePacketInject(size_t len);
  /// The contact whose full key is in cmd_frame at `offset`, or null.
  ContactInfo* contactForKeyAt(size_t offset);
  /// Answers the self form of CMD_TELEMETRY_ASK with the node's own telemetry, every permission granted.
  void writeSelfTelemetry();
  /// The direct time-out for a hop count itself (a trace may have 64 hops, more than a path length byte).
  uint32_t directTimeoutForHops(uint32_t pkt_airtime_millis, uint32_t hops) const;

  /// Runs the rescue console for one pass: reads characters and runs a completed line.
  void checkCLIRescueCmd();
  /// Reads characters into cli_command; true when a whole line is there (its carriage return removed).
  bool readRescueLine(Stream& s);
  void runRescueCommand(Stream& s, const char* line);
  void rescueSet(Stream& s, const char* setting);
  void rescueErase(Stream& s, bool rebuild);
  void rescueList(Stream& s, const char* path);
  void rescueShow(Stream& s, const char* path);
  void rescueRemove(Stream& s, const char* path);

  // Pushes and answers to what the mesh delivers.
  bool appConnected() const;
  void pushWithKey(uint8_t code, const uint8_t* pub_key, bool always);
  /// EVT_RAW_RX or EVT_CONTROL_RX: the radio's last SNR and RSSI, `path_byte`, the payload.
  void pushSignalFrame(uint8_t code, uint8_t path_byte, const mesh::Packet& packet);
  void pushPathProbeResult(const ContactInfo& contact, const uint8_t* out_path, uint8_t out_path_len,
                           const uint8_t* in_path, uint8_t in_path_len);
  /// The telemetry permissions the preferences grant this contact.
  uint8_t telemetryPermissions(const ContactInfo& contact) const;
  void onLoginResponse(const ContactInfo& from, const uint8_t* data, uint8_t len);
  /// `code`, 0, the contact's key prefix and `n` bytes of data; dropped when it does not fit a frame.
  void pushKeyedData(uint8_t code, const ContactInfo& from, const uint8_t* data, size_t n);
  void pushBinaryResponse(uint32_t tag, const uint8_t* data, size_t n);

  NodeServices _services;
  DataStore* _store;
  NodePrefs _prefs;
  uint32_t pending_login;
  uint32_t pending_status;
  uint32_t pending_telemetry;
  uint32_t pending_discovery;
  uint32_t pending_req;
  BaseSerialInterface* _serial;
  AbstractUITask* _ui;
  ContactsIterator _iter;
  uint32_t _iter_filter_since;
  uint32_t _most_recent_lastmod;
  uint32_t _active_ble_pin;
  bool _iter_started;
  bool _cli_rescue;
  bool send_unscoped;
  char cli_command[80];
  uint8_t app_target_ver;
  uint8_t* sign_data;
  uint32_t sign_data_len;
  unsigned long dirty_contacts_expiry;
  bool contacts_save_failing = false;  // the last contact write failed and was reported
  TransportKey send_scope;
  uint8_t cmd_frame[COMPANION_FRAME_MAX + 1];
  uint8_t out_frame[COMPANION_FRAME_MAX + 1];
  CayenneLPP telemetry;
  int offline_queue_len;
  Frame offline_queue[OFFLINE_QUEUE_SLOTS];
  AckTableEntry expected_ack_table[ACK_TABLE_SLOTS];
  int next_ack_idx;
  AdvertPath advert_paths[HEARD_PATH_SLOTS];

 private:
  /// Both public forms: a clock or pool not given is the one in `owned`.
  MyMesh(OwnedMeshParts owned, mesh::Radio& radio, mesh::MillisecondClock* ms, mesh::RNG& rng, mesh::RTCClock& rtc,
         mesh::PacketManager* mgr, SimpleMeshTables& tables, DataStore& store, const NodeServices& services,
         AbstractUITask* ui);

  void checkSerialInterface();
  void streamNextContact();
  void loadOrCreateIdentity();
  void clampLoadedPrefs();
  void applyRadioPrefs();
  /// The scope of the node's own floods: none when unscoped, else the application's, else the default.
  TransportKey ownFloodScope() const;
};

/// The offline queue takes a frame only when this is within COMPANION_FRAME_MAX.
static_assert(sizeof(MyMesh::Frame::buf) == COMPANION_FRAME_MAX, "queued frames are whole companion frames");
