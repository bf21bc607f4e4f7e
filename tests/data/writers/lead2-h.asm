lead_2:
	db 05h,0A1h,0Fh,07h,0F0h,0C3h,0Ah,0B5h
