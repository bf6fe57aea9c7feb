-- The target tables of the import. Every text column uses a binary collation: addresses are
-- base58 texts, in which upper and lower case are different letters.

CREATE TABLE IF NOT EXISTS `users` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `addr` varchar(255) NOT NULL DEFAULT '',
  `nickname` text NOT NULL DEFAULT '',
  `avatar_id` bigint NOT NULL DEFAULT 0,
  `avatar_url` text NOT NULL DEFAULT '',
  `content` text NOT NULL DEFAULT '',
  `domain` text NOT NULL DEFAULT '',
  `vip_level` bigint NOT NULL DEFAULT 0,
  `config` bigint NOT NULL DEFAULT 0,
  `ed_puk` text NOT NULL DEFAULT '',
  `cur_puk` text NOT NULL DEFAULT '',
  `contact_res_msg_conf` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_addr` (`addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `user_versions` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `user_addr` varchar(255) NOT NULL DEFAULT '',
  `contact_ver` bigint NOT NULL DEFAULT 0,
  `contact_request_ver` bigint NOT NULL DEFAULT 0,
  `device_ver` bigint NOT NULL DEFAULT 0,
  `favorite_ver` bigint NOT NULL DEFAULT 0,
  `favorite_type_ver` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_addr` (`user_addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `contacts` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `user_addr` varchar(255) NOT NULL DEFAULT '',
  `contact_addr` varchar(255) NOT NULL DEFAULT '',
  `remark` text NOT NULL DEFAULT '',
  `content` text NOT NULL DEFAULT '',
  `role_type` bigint NOT NULL DEFAULT 0,
  `disturb` bigint NOT NULL DEFAULT 0,
  `state` bigint NOT NULL DEFAULT 0,
  `limit_msg_cnt` bigint NOT NULL DEFAULT 0,
  `ed_puk` text NOT NULL DEFAULT '',
  `cur_puk` text NOT NULL DEFAULT '',
  `push_min` bigint NOT NULL DEFAULT 0,
  `push_max` bigint NOT NULL DEFAULT 0,
  `is_top` bigint NOT NULL DEFAULT 0,
  `ext` text NOT NULL DEFAULT '',
  `pinned_msg_list` text NOT NULL DEFAULT '',
  `stranger` bigint NOT NULL DEFAULT 0,
  `enable_voice` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  `nickname` text NOT NULL DEFAULT '',
  `avatar_id` bigint NOT NULL DEFAULT 0,
  `avatar_url` text NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_addr_contact_addr` (`user_addr`, `contact_addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `contact_requests` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `from_addr` varchar(255) NOT NULL DEFAULT '',
  `to_addr` varchar(255) NOT NULL DEFAULT '',
  `content` text NOT NULL DEFAULT '',
  `state` bigint NOT NULL DEFAULT 0,
  `from_nickname` text NOT NULL DEFAULT '',
  `from_remark` text NOT NULL DEFAULT '',
  `from_avatar_url` text NOT NULL DEFAULT '',
  `from_avatar_id` bigint NOT NULL DEFAULT 0,
  `from_domain` text NOT NULL DEFAULT '',
  `ext` text NOT NULL DEFAULT '',
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_to_addr_from_addr` (`to_addr`, `from_addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `devices` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `user_addr` varchar(255) NOT NULL DEFAULT '',
  `mid` varchar(255) NOT NULL DEFAULT '',
  `content` text NOT NULL DEFAULT '',
  `online` bigint NOT NULL DEFAULT 0,
  `proxy_id` text NOT NULL DEFAULT '',
  `dev_name` text NOT NULL DEFAULT '',
  `app_version` text NOT NULL DEFAULT '',
  `app_udid` text NOT NULL DEFAULT '',
  `platform` bigint NOT NULL DEFAULT 0,
  `login_time` bigint NOT NULL DEFAULT 0,
  `recv_new_msg` bigint NOT NULL DEFAULT 0,
  `recv_voice_msg` bigint NOT NULL DEFAULT 0,
  `vibrate_new_msg` bigint NOT NULL DEFAULT 0,
  `sound_new_msg` bigint NOT NULL DEFAULT 0,
  `vibrate_voice_msg` bigint NOT NULL DEFAULT 0,
  `sound_voice_msg` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_addr_mid` (`user_addr`, `mid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `dev_push_rec` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `user_addr` varchar(255) NOT NULL DEFAULT '',
  `mid` varchar(255) NOT NULL DEFAULT '',
  `push_key` varchar(255) NOT NULL DEFAULT '',
  `max_ver` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_addr_mid_push_key` (`user_addr`, `mid`, `push_key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `blacklist` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `addr` varchar(255) NOT NULL DEFAULT '',
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_addr` (`addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `groups` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `addr` varchar(255) NOT NULL DEFAULT '',
  `name` text NOT NULL DEFAULT '',
  `head_url` text NOT NULL DEFAULT '',
  `introduction` text NOT NULL DEFAULT '',
  `content` text NOT NULL DEFAULT '',
  `domain` text NOT NULL DEFAULT '',
  `g_type` bigint NOT NULL DEFAULT 0,
  `config` bigint NOT NULL DEFAULT 0,
  `user_cnt` bigint NOT NULL DEFAULT 0,
  `max_user_cnt` bigint NOT NULL DEFAULT 0,
  `vip_level` bigint NOT NULL DEFAULT 0,
  `status` bigint NOT NULL DEFAULT 0,
  `msg_visible_range` bigint NOT NULL DEFAULT 0,
  `conf_member_protection` bigint NOT NULL DEFAULT 0,
  `conf_group_membership_restriction` bigint NOT NULL DEFAULT 0,
  `conf_full_site_no_speaking` bigint NOT NULL DEFAULT 0,
  `conf_modify_head_nickname` bigint NOT NULL DEFAULT 0,
  `conf_new_member_history` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  `pinned_msg_list` text NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_addr` (`addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `group_users` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `group_addr` varchar(255) NOT NULL DEFAULT '',
  `user_addr` varchar(255) NOT NULL DEFAULT '',
  `nickname` text NOT NULL DEFAULT '',
  `content` text NOT NULL DEFAULT '',
  `in_group` bigint NOT NULL DEFAULT 0,
  `role` bigint NOT NULL DEFAULT 0,
  `permission` bigint NOT NULL DEFAULT 0,
  `msg_min_id` bigint NOT NULL DEFAULT 0,
  `disturb` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  `avatar_id` bigint NOT NULL DEFAULT 0,
  `avatar_url` text NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_group_addr_user_addr` (`group_addr`, `user_addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `group_versions` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `group_addr` varchar(255) NOT NULL DEFAULT '',
  `join_ver` bigint NOT NULL DEFAULT 0,
  `member_ver` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_group_addr` (`group_addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `group_join_requests` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `group_addr` varchar(255) NOT NULL DEFAULT '',
  `from_addr` varchar(255) NOT NULL DEFAULT '',
  `content` text NOT NULL DEFAULT '',
  `state` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_group_addr_from_addr` (`group_addr`, `from_addr`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `message_versions` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `msg_key` varchar(255) NOT NULL DEFAULT '',
  `msg_max_id` bigint NOT NULL DEFAULT 0,
  `msg_min_id` bigint NOT NULL DEFAULT 0,
  `op_ver` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_msg_key` (`msg_key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `single_msg_op` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `msg_key` varchar(255) NOT NULL DEFAULT '',
  `msg_min_id` bigint NOT NULL DEFAULT 0,
  `msg_max_id` bigint NOT NULL DEFAULT 0,
  `op_type` bigint NOT NULL DEFAULT 0,
  `op_time` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_msg_key_version` (`msg_key`, `version`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `group_msg_op` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `msg_key` text NOT NULL DEFAULT '',
  `msg_min_id` bigint NOT NULL DEFAULT 0,
  `msg_max_id` bigint NOT NULL DEFAULT 0,
  `op_type` bigint NOT NULL DEFAULT 0,
  `op_time` bigint NOT NULL DEFAULT 0,
  `version` bigint NOT NULL DEFAULT 0,
  `c_time` bigint NOT NULL DEFAULT 0,
  `u_time` bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
