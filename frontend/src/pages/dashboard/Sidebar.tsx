import { memo, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Chip from '@mui/material/Chip';
import Divider from '@mui/material/Divider';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Switch from '@mui/material/Switch';
import Typography from '@mui/material/Typography';
import KeyboardArrowDownIcon from '@mui/icons-material/KeyboardArrowDown';
import KeyboardArrowRightIcon from '@mui/icons-material/KeyboardArrowRight';
import MoreVertIcon from '@mui/icons-material/MoreVert';
import { channelKey, channelsOfDevice, formatValue } from '../../lib/sensors';
import type { DeviceChannel } from '../../api/records';
import { useInView } from '../../components/pacing';
import { useSeries } from './hooks';
import { deviceName, type DeviceEntry, type Selection } from './stores';

export const SIDEBAR_WIDTH = 320;

export interface SidebarProps {
  devices: readonly DeviceEntry[];
  selection: Selection;
  removing: ReadonlySet<string>;
  onSelect: (serial: number, hash: string, channel: number) => void;
  onRemove: (device: DeviceEntry) => void;
}

/** A device is expanded while online and collapsed while offline, until the user toggles it. */
export function isExpanded(device: DeviceEntry, toggled: Readonly<Record<string, boolean>>): boolean {
  return toggled[device.key] ?? device.online;
}

export function Sidebar({ devices, selection, removing, onSelect, onRemove }: SidebarProps) {
  const [hideOffline, setHideOffline] = useState(false);
  const [toggled, setToggled] = useState<Record<string, boolean>>({});
  const listed = hideOffline ? devices.filter((d) => d.online) : devices;

  return (
    <Box
      component="aside"
      sx={{
        width: SIDEBAR_WIDTH,
        flex: `0 0 ${SIDEBAR_WIDTH}px`,
        display: 'flex',
        flexDirection: 'column',
        borderRight: 1,
        borderColor: 'divider',
        bgcolor: 'background.paper',
        minHeight: 0,
      }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', px: 2, py: 1.5 }}>
        <Typography variant="h6" sx={{ fontWeight: 700, fontSize: 18 }}>
          Sensors
        </Typography>
        <FormControlLabel
          control={<Switch size="small" checked={hideOffline} onChange={(e) => setHideOffline(e.target.checked)} />}
          label="Hide offline"
          slotProps={{ typography: { sx: { fontSize: 12, color: 'text.secondary' } } }}
        />
      </Box>
      <Divider />
      {/* Values change every second: keep their layout work inside the list. */}
      <Box sx={{ overflowY: 'auto', flex: 1, minHeight: 0, contain: 'strict' }}>
        {listed.length === 0 ? (
          <Typography color="text.secondary" sx={{ p: 2 }}>
            No sensors connected.
          </Typography>
        ) : (
          listed.map((d, i) => (
            <Box key={d.key}>
              {i > 0 && <Divider />}
              <DeviceSection
                device={d}
                expanded={isExpanded(d, toggled)}
                removing={removing.has(d.key)}
                selectedChannel={
                  selection.serial === d.serial && selection.hash === d.hash ? selection.channel : undefined
                }
                onToggle={() => setToggled((t) => ({ ...t, [d.key]: !isExpanded(d, t) }))}
                onSelect={onSelect}
                onRemove={onRemove}
              />
            </Box>
          ))
        )}
      </Box>
    </Box>
  );
}

interface DeviceSectionProps {
  device: DeviceEntry;
  expanded: boolean;
  removing: boolean;
  selectedChannel: number | undefined;
  onToggle: () => void;
  onSelect: (serial: number, hash: string, channel: number) => void;
  onRemove: (device: DeviceEntry) => void;
}

const DeviceSection = memo(function DeviceSection(p: DeviceSectionProps) {
  const { device, expanded, removing } = p;
  const [menuAnchor, setMenuAnchor] = useState<HTMLElement | null>(null);
  const channels = channelsOfDevice(device);
  const name = deviceName(device);
  const hubAddress = device.address.startsWith('TarnHub') ? device.address : '';

  return (
    <Box sx={{ py: 0.5 }} data-testid="sensor-section">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5, px: 1, py: 0.5 }}>
        <IconButton
          size="small"
          aria-label={expanded ? 'Collapse channels' : 'Expand channels'}
          aria-expanded={expanded}
          disabled={channels.length === 0}
          onClick={p.onToggle}
        >
          {expanded ? <KeyboardArrowDownIcon fontSize="small" /> : <KeyboardArrowRightIcon fontSize="small" />}
        </IconButton>
        <Box sx={{ minWidth: 0, flex: 1 }}>
          <Typography noWrap sx={{ fontWeight: 600, fontSize: 14 }}>
            {name} · SN {device.serial}
          </Typography>
          {hubAddress && (
            <Typography noWrap variant="caption" color="text.secondary" component="div">
              {hubAddress}
            </Typography>
          )}
        </Box>
        {device.online ? (
          <Chip size="small" color="success" label="online" />
        ) : (
          <Chip size="small" variant="outlined" color="warning" label="offline" />
        )}
        <IconButton
          size="small"
          aria-label="Sensor options"
          disabled={removing}
          onClick={(e) => setMenuAnchor(e.currentTarget)}
        >
          <MoreVertIcon fontSize="small" />
        </IconButton>
        <Menu
          anchorEl={menuAnchor}
          open={menuAnchor !== null}
          onClose={() => {
            if (!removing) setMenuAnchor(null);
          }}
        >
          <MenuItem
            disabled={removing}
            onClick={() => {
              setMenuAnchor(null);
              p.onRemove(device);
            }}
          >
            Remove sensor
          </MenuItem>
        </Menu>
      </Box>
      {expanded &&
        channels.map((ch) => (
          <ChannelRow
            key={ch.nb}
            serial={device.serial}
            hash={device.hash}
            channel={ch}
            selected={p.selectedChannel === ch.nb}
            onSelect={p.onSelect}
          />
        ))}
    </Box>
  );
});

interface ChannelRowProps {
  serial: number;
  hash: string;
  channel: DeviceChannel;
  selected: boolean;
  onSelect: (serial: number, hash: string, channel: number) => void;
}

interface LatestValueProps {
  serial: number;
  hash: string;
  channel: DeviceChannel;
  live: boolean;
}

/**
 * The latest buffered value of a channel as text; only this text is redrawn when a reading comes in,
 * and not at all while the row is scrolled out of view.
 */
function LatestValue({ serial, hash, channel, live }: LatestValueProps) {
  const series = useSeries(channelKey(serial, hash, channel.nb), live, true);
  const latest = series && series.y.length > 0 ? series.y[series.y.length - 1] : undefined;
  return <>{latest === undefined ? '--' : formatValue(latest, channel.fmt) + (channel.unit ? ` ${channel.unit}` : '')}</>;
}

/** One channel with its latest value. */
const ChannelRow = memo(function ChannelRow({ serial, hash, channel, selected, onSelect }: ChannelRowProps) {
  const row = useRef<HTMLDivElement | null>(null);
  const inView = useInView(row, '100px');
  return (
    <Box
      ref={row}
      role="button"
      tabIndex={0}
      aria-pressed={selected}
      data-testid="channel-row"
      onClick={() => onSelect(serial, hash, channel.nb)}
      onKeyDown={(e) => {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        // As a button does: Space selects and does not also scroll the list.
        e.preventDefault();
        onSelect(serial, hash, channel.nb);
      }}
      sx={{
        display: 'flex',
        alignItems: 'center',
        gap: 1,
        pl: 6,
        pr: 2,
        py: 0.5,
        cursor: 'pointer',
        bgcolor: selected ? 'action.selected' : 'transparent',
        '&:hover': { bgcolor: selected ? 'action.selected' : 'action.hover' },
      }}
    >
      <Typography noWrap sx={{ flex: 1, minWidth: 0, fontSize: 13 }}>
        Ch {channel.nb}: {channel.name}
      </Typography>
      <Typography
        noWrap
        sx={{ minWidth: 72, textAlign: 'right', fontSize: 13, fontVariantNumeric: 'tabular-nums', fontWeight: 600 }}
      >
        <LatestValue serial={serial} hash={hash} channel={channel} live={inView} />
      </Typography>
    </Box>
  );
});
