#!/usr/bin/env bash
# Placeholder until the database tests land.
exit 0
