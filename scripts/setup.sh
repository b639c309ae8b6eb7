#!/bin/sh
# Installs what building and testing need on Debian 12, skipping what is already there.
set -e
# Real peers the tests start on loopback (nginx, httpbin, aiosmtpd, pyftpdlib, omniidl) run
# under Debian's own /usr/bin/python3; clang with libFuzzer builds the fuzz targets; curl and
# libcurl are the HTTP benchmarks' peers; OpenSSL is socket.tls's library, its command makes the
# tests' CA, and python3-openssl lets pyftpdlib serve FTPS; zlib is ltn12.zlib's library. The
# IDL 4 mode is compared with Cyclone DDS's idlc and ROS 2's rosidl_parser, whose translator
# (rosidl) writes the .idl of ROS 2 interface files (with catkin-pkg and empy); the ros-*-msgs
# packages hold the message definitions both read.
packages="cmake g++ make pkg-config git lua5.1 liblua5.1-0-dev luajit libluajit-5.1-dev
  lua5.3 liblua5.3-dev lua5.4 liblua5.4-dev
  lua-busted libgtest-dev python3 omniorb-idl omniidl nginx-light python3-httpbin
  python3-aiosmtpd python3-pyftpdlib clang libfuzzer-14-dev libclang-rt-14-dev luarocks
  curl libcurl4-openssl-dev time
  lua-check
  libssl-dev
  openssl
  python3-openssl
  libc-ares-dev
  zlib1g-dev
  lua-luv
  lua-cqueues
  cyclonedds-tools
  python3-rosidl
  rosidl-tools
  python3-catkin-pkg
  python3-empy
  ros-std-msgs
  ros-geometry-msgs
  ros-sensor-msgs
  ros-nav-msgs
  ros-diagnostic-msgs
  ros-shape-msgs
  ros-trajectory-msgs
  ros-visualization-msgs
  ros-actionlib-msgs
  ros-stereo-msgs
  iproute2"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
as_root=""
[ "$(id -u)" -eq 0 ] || as_root="sudo"
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -qq
$as_root apt-get install -y -qq --no-install-recommends $missing
