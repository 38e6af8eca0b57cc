#pragma once
// The companion node: the chat layer bound to one companion frame transport, with the node's
// preferences, its offline message queue, the acknowledgements it waits for and its policies.
#include <CayenneLPP.h>

#include <cstddef>
#include <cstdint>

#include "CompanionProtocol.h"
#include "DataStore.h"
#include "FrameReader.h"
#include "FrameWriter.h"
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
  /// A writer over out_frame with `code` written, bounded by the largest companion frame.
  FrameWriter startFrame(uint8_t code);
  void writeOKFrame();
  void writeErrFrame(uint8_t err_code);
  /// A reply goes out whether or not the transport reports a peer; one that overflowed its frame is
  /// answered with ERR_NO_RESOURCE instead.
  void writeReply(const FrameWriter& frame);
  /// A push goes out when it fits a frame and, unless `always`, only while a peer is connected.
  void writePush(const FrameWriter& frame, bool always);
  void writeContactRespFrame(uint8_t code, const ContactInfo& contact);
  /// Fills `contact` from the contact record `in` holds; fields the frame lacks keep their values.
  void updateContactFromFrame(ContactInfo& contact, uint32_t& last_mod, FrameReader& in);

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

  // One handler per command; each reads its frame's fields from `in`, past the code byte.
  using CmdHandler = void (MyMesh::*)(FrameReader& in);
  struct CmdSpec {
    uint8_t code;
    uint8_t min_len;
    /// The error of a frame shorter than min_len.
    uint8_t short_error;
    CmdHandler handler;
  };
  /// A row of the command table: the smallest accepted length comes from the command's layout.
  static constexpr CmdSpec command(uint8_t code, CmdHandler handler, uint8_t short_error = ERR_UNSUPPORTED) {
    return {code, commandMinLength(code), short_error, handler};
  }
  static const CmdSpec COMMANDS[];
  static const CmdSpec* findCommand(uint8_t code);

  // Contacts.
  void handleContactList(FrameReader& in);
  void handleContactGet(FrameReader& in);
  void handleContactPut(FrameReader& in);
  void handleContactDelete(FrameReader& in);
  void handlePathForget(FrameReader& in);
  void handleContactShare(FrameReader& in);
  void handleContactExport(FrameReader& in);
  void handleContactImport(FrameReader& in);
  void exportStoredAdvert(ContactInfo* contact);
  void exportSelfAdvert();
  // Application start, messages, clock and channels.
  void handleHello(FrameReader& in);
  void handleDmSend(FrameReader& in);
  void handleChannelTextSend(FrameReader& in);
  void handleChannelDataSend(FrameReader& in);
  void handleInboxNext(FrameReader& in);
  void handleClockGet(FrameReader& in);
  void handleClockSet(FrameReader& in);
  void handleChannelGet(FrameReader& in);
  void handleChannelPut(FrameReader& in);
  /// RSP_QUEUED: how the packet went out, the tag the application waits for and the time-out.
  void writeQueuedFrame(bool flooded, uint32_t tag, uint32_t est_timeout);
  void queueDirectMessage(const ContactInfo& from, const mesh::Packet* packet, uint32_t sender_timestamp,
                          uint8_t txt_type, const uint8_t* author_prefix, const char* text);
  /// A received message's frame: `code`, or for a V3 application `v3_code` with the packet's SNR.
  FrameWriter startMessageFrame(uint8_t code, uint8_t v3_code, const mesh::Packet* packet);
  /// Writes as much of `text` as fits the frame, never splitting a character.
  static void appendText(FrameWriter& frame, const char* text);
  /// Queues the message frame built in out_frame and tells the application.
  void queueMessageFrame(const FrameWriter& frame);
  // Device, radio and settings.
  void handleAdvertSend(FrameReader& in);
  void handleNameSet(FrameReader& in);
  void handlePositionSet(FrameReader& in);
  void handleRadioSet(FrameReader& in);
  void handleTxPowerSet(FrameReader& in);
  void handleTimingSet(FrameReader& in);
  void handleTimingGet(FrameReader& in);
  void handleDeviceInfo(FrameReader& in);
  void handlePowerStorageGet(FrameReader& in);
  void handlePinSet(FrameReader& in);
  void handleMiscSet(FrameReader& in);
  void handleVarsGet(FrameReader& in);
  void handleVarSet(FrameReader& in);
  void handleScopeSet(FrameReader& in);
  void handleDefaultScopeSet(FrameReader& in);
  void handleDefaultScopeGet(FrameReader& in);
  void handleAutoAddSet(FrameReader& in);
  void handleAutoAddGet(FrameReader& in);
  void handleRepeatBandsGet(FrameReader& in);
  void handlePathHashSet(FrameReader& in);
  void handleKeyExport(FrameReader& in);
  void handleKeyImport(FrameReader& in);
  void handleRestart(FrameReader& in);
  void handleWipe(FrameReader& in);
  /// The bands in which repeating may be switched on; `count` receives their number.
  static const FreqRange* repeatFreqRanges(size_t& count);
  // Requests, paths, signing and diagnostics.
  void handleRawSend(FrameReader& in);
  void handleLoginSend(FrameReader& in);
  void handleStatusAsk(FrameReader& in);
  void handleConnectionCheck(FrameReader& in);
  void handleConnectionEnd(FrameReader& in);
  void handleTelemetryAsk(FrameReader& in);
  void handleHeardPathGet(FrameReader& in);
  void handleBinaryAsk(FrameReader& in);
  void handlePathProbe(FrameReader& in);
  void handleTraceSend(FrameReader& in);
  void handleControlSend(FrameReader& in);
  void handleStatsGet(FrameReader& in);
  void handleAnonAsk(FrameReader& in);
  void handleSignBegin(FrameReader& in);
  void handleSignAppend(FrameReader& in);
  void handleSignEnd(FrameReader& in);
  void handlePacketInject(FrameReader& in);
  /// The contact whose full key `in` holds next, or null (also when the frame ends first).
  ContactInfo* contactForKey(FrameReader& in);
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
