# A one-node Slurm cluster on 127.0.0.1 for the Slurm test and bench: munged,
# slurmctld and slurmd with their own munge key, configuration, state and logs
# in a folder of the caller's, stopped by their process ids. Sourced after
# `set -euo pipefail`:
#
#   source tests/slurm/local_slurm.sh
#   trap 'local_slurm_stop' EXIT         # or from the caller's own EXIT trap
#   local_slurm_start "$work"            # exports SLURM_CONF; fails when the node is not idle
#   sbatch --wait ...
#
# Needs slurm-wlm, munge and python3 (python3 picks free ports).

local_slurm_pids=()

# local_slurm_stop: stops the daemons started, by their process ids.
local_slurm_stop() {
  local pid
  for pid in "${local_slurm_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${local_slurm_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  local_slurm_pids=()
}

# local_slurm_logs DIR: the daemons' last log lines, for a failure report.
local_slurm_logs() { tail -n 20 "$1"/log/*.log >&2 2>/dev/null || true; }

# local_slurm_start DIR: starts the cluster with its files under DIR.
local_slurm_start() {
  local work=$1
  mkdir -p "$work"/{munge,log,state,spool}
  chmod 755 "$work" "$work/munge"  # munged refuses a socket folder that others cannot traverse

  # ---- munge: a key of our own -----------------------------------------------------------
  head -c 1024 /dev/urandom > "$work/munge/munge.key"
  chmod 400 "$work/munge/munge.key"
  local socket=$work/munge/munge.socket.2
  munged --foreground --force --key-file="$work/munge/munge.key" --socket="$socket" \
    --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" \
    --seed-file="$work/munge/munged.seed" 2>>"$work/log/munged.log" &
  local_slurm_pids+=($!)
  for _ in $(seq 100); do [[ -S "$socket" ]] && break; sleep 0.05; done
  [[ -S "$socket" ]] || { echo "local_slurm: munged did not start" >&2; return 1; }

  # ---- Slurm: one node, loopback only ----------------------------------------------------
  # Two free ports, as the kernel hands them out.
  local ctld_port slurmd_port
  read -r ctld_port slurmd_port < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  local node cpus
  node=$(hostname -s)
  cpus=$(nproc)
  export SLURM_CONF=$work/slurm.conf
  cat > "$SLURM_CONF" <<CONF
ClusterName=egomaptest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MinJobAge=4
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node CPUs=$cpus RealMemory=1024 State=UNKNOWN
PartitionName=egomap Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

  slurmctld -D -c -f "$SLURM_CONF" >>"$work/log/slurmctld.out" 2>&1 &
  local_slurm_pids+=($!)
  slurmd -D -f "$SLURM_CONF" >>"$work/log/slurmd.out" 2>&1 &
  local_slurm_pids+=($!)
  local state=
  for _ in $(seq 200); do
    state=$(sinfo -h -n "$node" -o %t 2>/dev/null || true)
    [[ "$state" == idle ]] && break
    sleep 0.1
  done
  [[ "$state" == idle ]] || { echo "local_slurm: node not idle (state '$state')" >&2; return 1; }
}
