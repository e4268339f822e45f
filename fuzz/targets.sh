# shellcheck shell=bash disable=SC2154 # $here comes from the script that sources this
# What scripts/fuzz and scripts/fuzz-coverage share about each fuzz target (sourced; $here is the
# tree): the libFuzzer options it runs with, and the parser files whose coverage it answers for.

# The target's dictionary, and a longer input than libFuzzer's 4 KiB where a rule needs one.
fuzz_options() {
  local dict=$1
  case "$1" in
    certificate | cms | cms_differential) dict=der ;;
  esac
  if [ -f "$here/fuzz/dict/$dict.dict" ]; then echo "-dict=$here/fuzz/dict/$dict.dict"; fi
  case "$1" in
    plist_binary) echo "-max_len=65536" ;;  # tens of KB: objects referenced many times over
    plist_xml) echo "-max_len=16384" ;;     # nesting past 512 levels takes 8 KB
    cms | cms_differential | signature) echo "-max_len=16384" ;;  # 16 carried certificates pass 8 KiB
  esac
}

# The files of the parser the target fuzzes, as paths in the tree.
fuzz_parser_files() {
  case "$1" in
    plist_xml) echo platform/plist/xml_reader.cc platform/plist/xml_text.cc ;;
    plist_binary) echo platform/plist/binary_reader.cc ;;
    plist_text) echo platform/plist/openstep_reader.cc ;;
    bookmark) echo platform/bookmark/book_format.cc ;;
    url) echo platform/url/url.cc ;;
    signature) echo platform/codesign/signature_format.cc platform/codesign/codesign.cc ;;
    requirement) echo platform/codesign/requirement.cc ;;
    cms) echo platform/codesign/cms_verify.cc ;;
    certificate) echo platform/codesign/certificate.cc platform/codesign/der.cc ;;
    xpc_frame) echo platform/xpc/message.cc ;;
    cms_differential) echo platform/codesign/cms_verify.cc platform/codesign/certificate.cc platform/codesign/der.cc ;;
    launch_agent_units) echo platform/launchd/units.cc ;;
    dbus_address) echo platform/dbus/address.cc ;;
    dbus_message) echo platform/dbus/message_parser.cc platform/dbus/sasl.cc ;;
  esac
}

# Functions of those files that no input of the target can reach, left out of its measure (an
# extended regular expression over the compiled names), and why.
fuzz_left_out() {
  case "$1" in
    xpc_frame) echo 'receiveAll|readFrameFrom' ;;  # needs a live peer's pidfd (SO_PASSPIDFD)
    signature) echo 'platformAnchorsPath|signingInformation' ;;  # the build's path; a file's name
    dbus_message) echo 'saslOpening' ;;  # the client's own first line, made from its uid
    dbus_address) echo 'sessionBusAddress' ;;  # reads the environment and the runtime folder
  esac
}
