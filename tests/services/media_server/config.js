// The WHIP server's settings for the tests: Janus on this host, the API on
// 7080, trickled candidates taken.
module.exports = {
	janus: {
		address: 'ws://127.0.0.1:8188',
		multistream: true
	},
	port: 7080,
	rest: '/whip',
	allowTrickle: true,
	strictETags: false,
	iceServers: []
};
