#!/usr/bin/env bash
# Moves the engine record's append-only, replication, scripting and
# statistics fields to the records the engine holds (e.aof->, e.repl->,
# e.script->, e.stats.), drops the uses of removed fields and accessors,
# and adds the record headers where they are now needed.
# Re-runnable: a second run changes nothing. Run from the top of the tree:
#   tools/lean_engine_rename.sh
set -euo pipefail
cd "$(dirname "$0")/.."

files=$(find src/engine src/cmd tests/engine -name '*.cpp' -o -name '*.h' | grep -v \
  -e '^src/engine/core/engine\.h$' -e '^src/engine/persist/aofstate\.h$' \
  -e '^src/engine/repl/replstate\.h$' -e '^src/engine/script/scriptstate\.h$')

export AOF_FIELDS="
aof_enabled aof_fsync aof_filename aof_dirname aof_no_fsync_on_rewrite aof_last_incr_size aof_last_incr_fsync_offset aof_selected_db aof_last_fsync aof_rewrite_time_last aof_rewrite_time_start aof_lastbgrewrite_status aof_delayed_fsync aof_bio_fsync_errno aof_manifest aof_rewrite_buf_blocks
"
export REPL_FIELDS="
replid2 second_replid_offset repl_backlog_size repl_backlog_idx repl_backlog_off repl_good_slaves_count repl_transfer_lastio repl_transfer_s repl_transfer_fd repl_transfer_tmpfile repl_transfer_size repl_transfer_read repl_transfer_last_fsync_off repl_last_start_time repl_last_repl_time repl_last_master_addr master_port master_replid master_initial_offset replication_cron_loops repl_usemark repl_eofmark repl_lastbytes repl_newline_sent repl_scratch failover_end_time force_failover target_replica_host target_replica_port
"
export SCRIPT_FIELDS="
lua lua_scripts lua_write_dirty lua_multi_emitted
"
export STAT_FIELDS="
stat_expiredkeys stat_starttime stat_expired_time_cap_reached_count stat_expired_stale_perc stat_keyspace_misses stat_keyspace_hits stat_evictedkeys stat_numcommands stat_sync_full stat_sync_partial_ok stat_sync_partial_err
"
export REMOVED_FIELDS="
aof_child_diff aof_cur_timestamp aof_flush_sleep aof_fsync_offset aof_pipe_read_ack_from_child aof_pipe_read_ack_from_parent aof_pipe_read_data_from_parent aof_pipe_write_ack_to_child aof_pipe_write_ack_to_parent aof_pipe_write_data_to_child aof_rewrite_incremental_fsync aof_rewrite_min_size aof_stop_sending_diff aof_timestamp_enabled child_info_data child_info_pipe child_type clientsToClose fsynced_reploff fsynced_reploff_pending lua_random_dirty lua_repl lua_replicate_commands lua_scripts_mem rdb_save_incremental_fsync readonly_cmd_client_list stat_aof_cow_bytes stat_aofrw_consecutive_failures stat_rdb_cow_bytes stat_total_reads_processed stat_total_writes_processed aof_load_truncated aof_rewrite_perc aof_use_rdb_preamble delCommand lpushCommand pexpireCommand other_cmd_client_list rdbfilename rdbsi stat_aof_rewrites stat_fork_rate stat_fork_time stat_io_reads_processed stat_io_writes_processed realUsedMemory aof_bio_fsync_status 
"

# shellcheck disable=SC2086
perl -0777 -i -pe '
  BEGIN {
    our %group;
    for my $f (split " ", $ENV{AOF_FIELDS})    { $group{$f} = "aof->" }
    for my $f (split " ", $ENV{REPL_FIELDS})   { $group{$f} = "repl->" }
    for my $f (split " ", $ENV{SCRIPT_FIELDS}) { $group{$f} = "script->" }
    for my $f (split " ", $ENV{STAT_FIELDS})   { $group{$f} = "stats." }
    our $moved = join "|", sort { length($b) <=> length($a) } keys %group;
    our $removed = join "|", sort { length($b) <=> length($a) } split " ", $ENV{REMOVED_FIELDS};
    our $recv = q{\b(?:e|en|eng|engine|ep|globalEngine)\b|\bGetEngine\(\)};
  }
  our (%group, $moved, $removed, $recv);
  my $file = $ARGV;

  # Statements that only touch a removed field go.
  s/^[ \t]*(?:$recv)\s*(?:\.|->)\s*(?:$removed)\b[^;\n]*;[ \t]*\n//mg;
  s/^[ \t]*if \(used < usedMemory\) realUsedMemory = used;[ \t]*\n//mg;
  s/^void Engine::(?:UpdateReplofTime|ClusterBeforeSleep)\(\)[^\n]*\n(?:[ \t]*\n)?//mg;

  # Accessors that are gone.
  s/((?:$recv)\s*(?:\.|->)\s*)GetUnixTime\(\)/$1unixtime.load()/g;
  s/((?:$recv)\s*(?:\.|->)\s*)HasReplBacklog\(\)/$1repl->repl_backlog_exists/g;
  s/((?:$recv)\s*(?:\.|->)\s*)SetInitialMemoryUsage(\(((?:[^()]++|(?2))*)\))/$1initial_memory_usage = $3/g;

  # Moved fields, reached through an engine.
  s/((?:$recv)\s*(?:\.|->)\s*)($moved)\b/$1$group{$2}$2/g;

  # Inside the engine record'"'"'s own member functions.
  if ($file =~ m{^src/engine/core/[^/]*\.cpp$}) {
    # Code only: comments and string literals keep their words.
    s{^([^\n]*)$}{
      my ($code, $rest) = ($1, "");
      ($code, $rest) = ($1, $2) if $code =~ m{^(.*?)(//.*)$};
      my @parts = split /("(?:[^"\\]|\\.)*")/, $code, -1;
      for (my $i = 0; $i < @parts; $i += 2) {
        $parts[$i] =~ s/(?<![\w.>])($moved)\b(?!\s*\()/$group{$1}$1/g;
      }
      join("", @parts) . $rest
    }mge;
  }
' $files

# The record headers where a record is reached.
for f in $files; do
  for pair in 'aof->:engine/persist/aofstate.h' 'repl->:engine/repl/replstate.h' \
              'script->:engine/script/scriptstate.h'; do
    pat=${pair%%:*}
    hdr=${pair#*:}
    grep -qP "\\b${pat}" "$f" || continue
    grep -qF "#include \"$hdr\"" "$f" && continue
    perl -0777 -i -pe '
      my $inc = "#include \"'"$hdr"'\"\n";
      s/((?:^#include "engine\/[^\n]*\n)(?![\s\S]*^#include "engine\/))/$1$inc/m
        or s/((?:^#include [^\n]*\n)(?![\s\S]*^#include ))/$1$inc/m;
    ' "$f"
  done
done
