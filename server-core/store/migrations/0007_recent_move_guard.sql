-- A move of recent samples into samples counts nothing in the round totals either way, yet each
-- row it inserts or deletes ran its trigger's check: a look-up of the series' kind, and for rounds
-- a look-up in the other table. The mover sets `moving` inside its own transaction and clears it
-- before its commit, so the triggers skip moved rows with one read of a one-row table, and no
-- other transaction ever sees it set.

ALTER TABLE recent_samples_mark ADD COLUMN moving INTEGER NOT NULL DEFAULT 0;

DROP TRIGGER round_totals_insert;

CREATE TRIGGER round_totals_insert AFTER INSERT ON samples
WHEN NOT EXISTS (SELECT 1 FROM recent_samples_mark WHERE moving <> 0)
 AND (SELECT kind FROM series WHERE id = NEW.series_id) = 'probe.round.ok'
 AND NOT EXISTS (SELECT 1 FROM recent_samples WHERE series_id = NEW.series_id AND ts = NEW.ts)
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

DROP TRIGGER recent_totals_delete;

CREATE TRIGGER recent_totals_delete AFTER DELETE ON recent_samples
WHEN NOT EXISTS (SELECT 1 FROM recent_samples_mark WHERE moving <> 0)
 AND (SELECT kind FROM series WHERE id = OLD.series_id) = 'probe.round.ok'
 AND NOT EXISTS (SELECT 1 FROM samples WHERE series_id = OLD.series_id AND ts = OLD.ts)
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
