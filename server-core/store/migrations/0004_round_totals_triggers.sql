-- One trigger per direction keeps both round totals (hourly and six-hourly), so that each sample
-- written or deleted looks its series' kind up once rather than once per table: the look-up is
-- paid by every sample, of every metric.

DROP TRIGGER round_hours_insert;
DROP TRIGGER round_blocks_insert;
DROP TRIGGER round_hours_delete;
DROP TRIGGER round_blocks_delete;

CREATE TRIGGER round_totals_insert AFTER INSERT ON samples
WHEN (SELECT kind FROM series WHERE id = NEW.series_id) = 'probe.round.ok'
BEGIN
    INSERT INTO round_hours (site_id, hour, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 3600) + 3600) % 3600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, hour, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
    INSERT INTO round_blocks (site_id, block, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 21600) + 21600) % 21600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, block, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
END;

CREATE TRIGGER round_totals_delete AFTER DELETE ON samples
WHEN (SELECT kind FROM series WHERE id = OLD.series_id) = 'probe.round.ok'
BEGIN
    UPDATE round_hours SET rounds = rounds - 1, ok = ok - OLD.value
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND hour = OLD.ts - ((OLD.ts % 3600) + 3600) % 3600 AND series_id = OLD.series_id;
    DELETE FROM round_hours
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND hour = OLD.ts - ((OLD.ts % 3600) + 3600) % 3600 AND series_id = OLD.series_id AND rounds <= 0;
    UPDATE round_blocks SET rounds = rounds - 1, ok = ok - OLD.value
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND block = OLD.ts - ((OLD.ts % 21600) + 21600) % 21600 AND series_id = OLD.series_id;
    DELETE FROM round_blocks
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND block = OLD.ts - ((OLD.ts % 21600) + 21600) % 21600 AND series_id = OLD.series_id AND rounds <= 0;
END;
