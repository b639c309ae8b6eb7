#!/usr/bin/python3
"""rosidl_parser on the same files, in one process: every listed file ROUNDS times; prints
"files seconds" (CPU seconds).  idl4_rosidl.py ROOT LISTFILE ROUNDS"""
import pathlib
import sys
import time

from rosidl_parser.definition import IdlLocator
from rosidl_parser.parser import parse_idl_file

root = pathlib.Path(sys.argv[1])
files = [line.strip() for line in open(sys.argv[2]) if line.strip()]
rounds = int(sys.argv[3])
start = time.process_time()
for _ in range(rounds):
    for name in files:
        parse_idl_file(IdlLocator(root, pathlib.Path(name)))
print(len(files) * rounds, time.process_time() - start)
